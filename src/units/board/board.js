// SPDX-License-Identifier: Apache-2.0
// The board's page: the state and the events come as JSON from the station,
// and every text from outside (adapter strings, a unit's replies, names) goes
// into the page as textContent only, never as markup.
'use strict';
(function () {
  const STATE_WORDS = {
    waiting: 'Waiting', queued: 'Queued', probing: 'Probing', updating: 'Updating',
    done: 'Done', failed: 'Failed', skipped: 'Skipped', absent: 'Absent'
  };
  const RESULT_WORDS = { updated: 'Updated', failed: 'Failed', skipped: 'Skipped' };
  const ATTEMPTS_SHOWN = 20;
  // A socket whose first-pass yield is below this shows red on the chart.
  const WEAK_YIELD = 0.9;
  const SVG = 'http://www.w3.org/2000/svg';

  let attempts = [];
  let stopped = false;
  let source = null;
  let retryTimer = null;

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function words(value) {
    return value === undefined || value === null || value === '' ? '—' : String(value);
  }
  function number(value) {
    return typeof value === 'number' && isFinite(value) ? value : null;
  }
  function setText(id, value) {
    document.getElementById(id).textContent = words(value);
  }

  function banner(kind) {
    const node = document.getElementById('banner');
    if (!kind) {
      node.hidden = true;
      node.textContent = '';
      return;
    }
    node.hidden = false;
    node.className = 'banner ' + kind;
    node.textContent = kind === 'stopped' ? 'Station stopped' : 'Connection lost — retrying';
  }

  // true, false, or null with the words why it is not known.
  function showRunning(running, unknown) {
    const node = document.getElementById('running');
    node.className = 'running ' + (running === null ? 'unknown' : running ? 'on' : 'off');
    node.textContent = running === null ? unknown : running ? 'Running' : 'Stopped';
  }

  function renderHeader(state) {
    setText('station', state.station);
    document.title = (state.station ? String(state.station) + ' — ' : '') + 'Station board';
    setText('operator', state.operator);
    setText('work-order', state.work_order);
    setText('lot', state.lot);
    const counts = state.counts || {};
    setText('count-updated', number(counts.updated) === null ? 0 : counts.updated);
    setText('count-failed', number(counts.failed) === null ? 0 : counts.failed);
    setText('count-skipped', number(counts.skipped) === null ? 0 : counts.skipped);
    const rate = number(state.units_per_hour);
    setText('units-per-hour', rate === null ? null : rate.toFixed(1));
    const records = state.records || {};
    const waiting = number(records.waiting);
    let text = waiting === null ? '—' : String(waiting);
    if (waiting) {
      if (records.since) text += ' since ' + String(records.since);
      if (records.error) text += ': ' + String(records.error);
    }
    setText('records', text);
    document.getElementById('records-box').className = waiting ? 'late' : '';
    showRunning(typeof state.running === 'boolean' ? state.running : null, 'Starting');
  }

  function tile(socket) {
    const state = STATE_WORDS[socket.state] ? socket.state : 'waiting';
    const node = el('article', 'tile ' + state);
    node.dataset.socket = words(socket.name);
    node.dataset.state = state;
    node.appendChild(el('div', 'name', words(socket.name)));
    node.appendChild(el('div', 'state', STATE_WORDS[state]));
    const adapter = [socket.adapter_serial, socket.adapter_location].filter(Boolean).map(String);
    node.appendChild(el('div', 'line adapter', adapter.length ? adapter.join(' · ') : 'no adapter'));
    if (state === 'updating' || state === 'probing') {
      const percent = number(socket.percent);
      const elapsed = number(socket.elapsed);
      if (socket.phase) node.appendChild(el('div', 'line phase', String(socket.phase)));
      if (state === 'updating') {
        const bar = el('div', 'bar');
        const fill = el('div', 'fill');
        fill.style.width = Math.max(0, Math.min(100, percent || 0)) + '%';
        bar.appendChild(fill);
        node.appendChild(bar);
        node.appendChild(el('div', 'progress',
          (percent === null ? '—' : Math.round(percent) + ' %') +
          (elapsed === null ? '' : ' · ' + Math.round(elapsed) + ' s')));
      }
    }
    if (socket.variant) node.appendChild(el('div', 'line variant', String(socket.variant)));
    if (socket.firmware_before || socket.firmware_after) {
      node.appendChild(el('div', 'line versions',
        'Firmware ' + words(socket.firmware_before) + ' → ' + words(socket.firmware_after)));
    }
    if (state === 'failed') node.appendChild(el('div', 'cause', words(socket.cause_text)));
    return node;
  }

  function renderSockets(sockets) {
    const box = document.getElementById('sockets');
    box.replaceChildren(...(Array.isArray(sockets) ? sockets : []).map(tile));
  }

  function svg(tag, attributes, text) {
    const node = document.createElementNS(SVG, tag);
    for (const name in attributes) node.setAttribute(name, String(attributes[name]));
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function renderYield(rows) {
    const list = Array.isArray(rows) ? rows : [];
    const box = document.getElementById('yield');
    if (!list.length) {
      box.replaceChildren(el('p', 'none', 'No attempts today yet'));
      return;
    }
    const rowHeight = 30;
    const label = 160;
    const width = 600;
    const chart = svg('svg', {
      viewBox: '0 0 ' + width + ' ' + (list.length * rowHeight),
      role: 'img', 'aria-label': 'First-pass yield per socket'
    });
    list.forEach(function (row, index) {
      const y = index * rowHeight;
      const share = number(row.yield);
      const attemptsMade = number(row.attempts) || 0;
      const passed = number(row.first_pass) || 0;
      chart.appendChild(svg('text', { x: 0, y: y + 21 }, words(row.name)));
      const kind = share === null ? 'none' : share < WEAK_YIELD ? 'low' : 'ok';
      const length = share === null ? 0 : Math.max(0, Math.min(1, share)) * (width - label - 130);
      chart.appendChild(svg('rect', {
        x: label, y: y + 5, width: length.toFixed(1), height: rowHeight - 10, class: kind
      }));
      chart.appendChild(svg('text', { x: label + length + 8, y: y + 21 },
        share === null ? 'none yet' : Math.round(share * 100) + ' % (' + passed + '/' + attemptsMade + ')'));
    });
    box.replaceChildren(chart);
  }

  function result(record) {
    if (record.cause === 'already-current') return 'skipped';
    return record.status === 0 ? 'updated' : 'failed';
  }

  function renderAttempts() {
    const body = document.querySelector('#attempts tbody');
    body.replaceChildren(...attempts.map(function (record) {
      const outcome = result(record);
      const row = el('tr', outcome);
      const time = typeof record.time === 'string' ? record.time.substring(11, 19) : '';
      row.appendChild(el('td', 'time', words(time)));
      row.appendChild(el('td', 'socket', words(record.device || record.port)));
      row.appendChild(el('td', 'adapter', words(record.adapter_serial)));
      row.appendChild(el('td', 'firmware',
        words(record.firmware_before) + ' → ' + words(record.firmware_after)));
      let text = RESULT_WORDS[outcome];
      if (outcome === 'failed' && (record.message || record.cause)) {
        text += ': ' + String(record.message || record.cause);
      }
      row.appendChild(el('td', 'result', text));
      const seconds = number(record.seconds);
      row.appendChild(el('td', 'seconds', seconds === null ? '—' : seconds.toFixed(0)));
      return row;
    }));
  }

  function applyState(state) {
    stopped = state.running === false;
    banner(stopped ? 'stopped' : null);
    renderHeader(state);
    renderSockets(state.sockets);
    renderYield(state.first_pass_yield);
  }

  function loadAttempts() {
    fetch('/api/attempts?limit=' + ATTEMPTS_SHOWN, { cache: 'no-store' })
      .then(function (response) { return response.ok ? response.json() : []; })
      .then(function (list) {
        if (Array.isArray(list)) {
          attempts = list.slice(0, ATTEMPTS_SHOWN);
          renderAttempts();
        }
      })
      .catch(function () {});
  }

  function parse(text) {
    try {
      return JSON.parse(text);
    } catch (error) {
      return null;
    }
  }

  function connect() {
    retryTimer = null;
    source = new EventSource('/events');
    source.addEventListener('open', function () {
      if (!stopped) banner(null);
      loadAttempts();
    });
    source.addEventListener('state', function (message) {
      const state = parse(message.data);
      if (state && typeof state === 'object') applyState(state);
    });
    source.addEventListener('stopped', function () {
      stopped = true;
      showRunning(false);
      banner('stopped');
    });
    source.addEventListener('message', function (message) {
      const event = parse(message.data);
      if (event && event.event === 'attempt') {
        attempts.unshift(event);
        attempts = attempts.slice(0, ATTEMPTS_SHOWN);
        renderAttempts();
      }
    });
    source.addEventListener('error', function () {
      if (!stopped) {
        banner('lost');
        showRunning(null, 'Not reachable');
      }
      // The browser retries a dropped stream by itself, but not one refused
      // (a full server, a restarting station): then the page does.
      if (source.readyState === EventSource.CLOSED && retryTimer === null) {
        source.close();
        retryTimer = setTimeout(connect, 2000);
      }
    });
  }

  connect();
})();
