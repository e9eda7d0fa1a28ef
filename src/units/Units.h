// SPDX-License-Identifier: Apache-2.0
#pragma once
// Several units at once (Units.cpp) and the station (Station.cpp): one child
// process of this program per unit, each a --port run of its own.

#include <string>
#include <vector>

#include "TessarilFwUpgrade.h"
#include "units/PortNames.h"
#include "units/PortSelectors.h"

// A run on ports as the command line asks for it: the ports, how many units
// at once, where the records go, and how each unit's run goes.
struct UnitsRunOptions {
    // As the operator named them; ignored with allPorts. A station resolves
    // selectors at each listing, for an adapter named may not be plugged yet.
    std::vector<units::NamedPort> ports;
    bool allPorts = false;  // every free port on which a unit answers the probe
    // With allPorts: only the ports that one of these selectors matches are probed.
    std::vector<units::PortSelector> only;
    int jobs = 0;        // at most this many units at once; 0: all
    std::string logDir;  // each unit's console text and trace, summary.json, attempt records
    // --records: the database the journal of logDir is forwarded to; empty: none.
    std::string records;
    // A station: the ports are watched, each unit updated as it is plugged in
    // (runStation).
    bool watch = false;
    std::string station;       // the station's name in its records; empty: the host's name
    std::string operatorName;  // --operator: who runs the station, in every record
    std::string workOrder;     // --work-order: what the units are updated for, in every record
    std::string lot;           // --lot: the units' lot, in every record
    // --board: where the station serves its board ("127.0.0.1:8080"); empty: none.
    std::string board;
    // How each unit's run goes (baud, fast, identify, retries, skip-current);
    // its `json` is this run's own events. A one-port run is this run alone.
    PortRunOptions unit;
};

// One child per unit, at most `jobs` at once; status 0 when every unit was
// updated, 5 when one was not, 130 when one was cut short by a stop.
int runUpdateOnUnits(const UnitsRunOptions& options);
// Watches the ports until the operator stops it; status 0 when no attempt
// failed, 5 when one did, 130 when an update was cut short.
// With --board it serves its board.
int runStation(const UnitsRunOptions& options);
namespace units {
class BoardFeed;
// What a station with --board feeds instead of serving its board, until set
// back to null: a test's fake (the in-memory machine's file calls are not
// for the server's threads).
void feedBoardInstead(BoardFeed* feed);
}  // namespace units
