// Assembly of the largest embedded image and its checksum, as the upload does
// them: a fresh working copy each time, since assembly consumes its text.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "TessarilFwUpgrade.h"
#include "firmware/BinImage.h"

namespace {

int largestImage() {
    int largest = 0;
    for (int index = 1; index < AUTOGEN_FILES_COUNT; ++index) {
        if (AUTOGEN_FILES[index].fileDataLength > AUTOGEN_FILES[largest].fileDataLength) {
            largest = index;
        }
    }
    return largest;
}

void AssembleAndChecksumLargestImage(benchmark::State& state) {
    if (allocateSharedBuffers() == 0) {
        state.SkipWithError("no memory for the flat image");
        return;
    }
    const int index = largestImage();
    for (auto _ : state) {
        char* copy = newImageWorkingCopy(index);
        if (ValidateFwAndConcatenateData(copy) != 1) {
            state.SkipWithError("image does not assemble");
        }
        benchmark::DoNotOptimize(flatImageCheckSum(gDataConcatenated, gDataConcatenatedLenght));
        std::free(copy);
    }
    state.SetBytesProcessed(state.iterations() * AUTOGEN_FILES[index].fileDataLength);
    state.SetLabel(AUTOGEN_FILES[index].filePath);
    releaseSharedBuffers();
}
BENCHMARK(AssembleAndChecksumLargestImage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
