// The operator page: the station's state from its event stream, every text set as text.
'use strict';

(function () {
  const SILENCE_MS = 40000;  // no state and no ping for this long: the stream is dead
  const RETRY_MS = 2000;

  // Each state has a word and a symbol, never colour alone.
  const LOOKS = {
    waiting: ['○', 'waiting'],
    running: ['▶', 'running'],
    passed: ['✔', 'passed'],
    failed: ['✖', 'failed'],
    removed: ['⏏', 'board removed'],
    stopped: ['■', 'stopped'],
    paused: ['⏸', 'paused'],
    unrecorded: ['⚠', 'programmed, not recorded'],
    recording: ['…', 'programmed, recording'],
    unknown: ['?', 'no connection'],
  };
  const RESULTS = {programmed: 'programmed', failed: 'failed', removed: 'board removed', stopped: 'stopped'};

  let source = null;
  let lastHeard = 0;
  let controls = false;
  let state = null;
  const tiles = [];

  function make(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function byId(id) { return document.getElementById(id); }

  function kilobytes(bytes) { return (bytes / 1024).toFixed(1) + ' KB'; }

  function seconds(value) { return value.toFixed(1) + ' s'; }

  function percent(share) { return share === null ? '–' : (100 * share).toFixed(1) + ' %'; }

  function clock(iso) { return new Date(iso).toLocaleTimeString(); }

  // A unit's result in words; one whose record waits for the ledger says so.
  function resultWords(unit) {
    return (RESULTS[unit.result] || unit.result) + (unit.ledger === 'pending' ? ', not recorded' : '');
  }

  function notice(text) {
    const box = byId('notice');
    box.textContent = text;
    box.hidden = text === '';
  }

  function setLink(link) {
    document.body.dataset.link = link;
    const words = {live: ['●', 'live'], lost: ['○', 'no connection, trying again'], connecting: ['…', 'connecting']};
    const node = byId('link');
    node.querySelector('.symbol').textContent = words[link][0];
    node.querySelector('.word').textContent = words[link][1];
  }

  function newTile(index) {
    const tile = make('article', 'tile');
    tile.dataset.slot = String(index);
    const head = make('div', 'head');
    head.append(make('span', 'name'), make('span', 'serial'));
    const stateLine = make('div', 'state');
    const symbol = make('span', 'symbol');
    symbol.setAttribute('aria-hidden', 'true');
    stateLine.append(symbol, document.createTextNode(' '), make('span', 'word'));
    const error = make('div', 'error');
    error.append(make('span', 'class'), make('span', 'text'));
    const foot = make('div', 'foot');
    foot.append(make('span', 'elapsed'), make('span', 'counts'));
    const button = make('button', 'pause');
    button.type = 'button';
    button.addEventListener('click', () => {
      const paused = tile.dataset.paused === 'true';
      control('/api/slots/' + tile.dataset.slot + (paused ? '/resume' : '/pause'));
    });
    tile.append(head, stateLine, make('div', 'paused-note'), make('div', 'ledger-note'),
                make('div', 'step'), make('progress'),
                make('div', 'bytes'), error, make('div', 'last'), foot, button);
    return tile;
  }

  function show(node, visible) { node.hidden = !visible; }

  function renderTile(tile, slot, loop) {
    let look = slot.state;
    if (slot.paused && slot.state === 'waiting') look = 'paused';
    // A board programmed whose record is not in the ledger is no plain pass.
    if (slot.state === 'passed' && slot.ledger === 'pending') look = 'unrecorded';
    if (slot.state === 'passed' && slot.ledger === 'recording') look = 'recording';
    const [symbol, word] = LOOKS[look] || LOOKS.unknown;
    tile.dataset.state = look;
    tile.dataset.paused = String(slot.paused);
    tile.querySelector('.name').textContent = slot.name;
    tile.querySelector('.symbol').textContent = symbol;
    tile.querySelector('.word').textContent = look === 'waiting' && loop ? 'waiting for a board' : word;
    tile.querySelector('.serial').textContent = slot.serial === null ? '' : '#' + slot.serial;
    const running = slot.state === 'running';
    const note = tile.querySelector('.paused-note');
    note.textContent = slot.paused && look !== 'paused'
      ? (running ? '⏸ pauses after this unit' : '⏸ paused') : '';
    show(note, note.textContent !== '');
    const ledgerNote = tile.querySelector('.ledger-note');
    ledgerNote.textContent = slot.ledger === 'pending'
      ? '⚠ Not recorded: the record waits in the journal for the ledger'
      : slot.ledger === 'recording' ? '… Recording in the ledger: ' + (slot.ledger_error || '') : '';
    show(ledgerNote, ledgerNote.textContent !== '');
    const step = tile.querySelector('.step');
    step.textContent = running
      ? 'Step ' + slot.step + ' of ' + slot.steps + (slot.command ? ': ' + slot.command : '') : '';
    show(step, running);
    const bar = tile.querySelector('progress');
    const bytes = tile.querySelector('.bytes');
    const moving = running && slot.total > 0;
    if (moving) {
      bar.max = slot.total;
      bar.value = slot.done;
      bytes.textContent = kilobytes(slot.done) + ' of ' + kilobytes(slot.total) +
        (slot.rate === null ? '' : ' · ' + kilobytes(slot.rate) + '/s');
    }
    show(bar, moving);
    show(bytes, moving);
    const error = tile.querySelector('.error');
    const failed = slot.first_error !== null;
    error.querySelector('.class').textContent = slot.class === null ? '' : slot.class + ':';
    error.querySelector('.text').textContent = failed ? slot.first_error : '';
    show(error, failed);
    const last = tile.querySelector('.last');
    const showLast = slot.state === 'waiting' && slot.last !== null;
    last.textContent = showLast
      ? 'Last: ' + resultWords(slot.last) +
        (slot.last.serial === null ? '' : ' #' + slot.last.serial) +
        (slot.last.first_error === null ? '' : ' – ' + slot.last.first_error) : '';
    show(last, showLast);
    tile.querySelector('.elapsed').textContent = slot.state === 'waiting' ? '' : seconds(slot.seconds);
    tile.querySelector('.counts').textContent = loop
      ? slot.programmed + ' programmed, ' + slot.failed + ' failed' : '';
    const button = tile.querySelector('button.pause');
    button.textContent = slot.paused ? 'Resume' : 'Pause';
    show(button, controls);
  }

  function renderUnits(units) {
    const body = byId('units').tBodies[0];
    const rows = units.map((unit) => {
      const row = make('tr');
      row.dataset.result = unit.result;
      row.dataset.ledger = unit.ledger || '';
      row.dataset.unit = String(unit.id);
      const files = make('td', 'files');
      for (const [kind, present] of [['log', unit.log], ['output', unit.output]]) {
        if (!present) continue;
        const link = make('a', kind, kind);
        link.href = '/api/units/' + unit.id + '/' + kind;
        link.target = '_blank';
        link.rel = 'noopener noreferrer';
        files.append(link);
      }
      row.append(make('td', 'time', clock(unit.time)),
                 make('td', 'slot', unit.slot_name),
                 make('td', 'serial', unit.serial === null ? '' : String(unit.serial)),
                 make('td', 'result', resultWords(unit)),
                 make('td', 'seconds', unit.seconds.toFixed(1)),
                 make('td', 'first-error', unit.first_error === null ? '' :
                   (unit.class === null ? '' : unit.class + ': ') + unit.first_error),
                 files);
      return row;
    });
    body.replaceChildren(...rows);
  }

  // The line's totals per station today, from the ledger; this station marked.
  function renderLine(line) {
    const section = byId('line');
    show(section, line !== undefined && line !== null);
    if (!line) return;
    const note = byId('line-note');
    const reachable = line.unreachable_since === null;
    let text;
    if (!reachable) {
      text = 'The ledger cannot be reached since ' + clock(line.unreachable_since) +
        (line.as_of === null ? '; no figures yet.' : '; the figures are of ' + clock(line.as_of) + '.');
    } else {
      text = line.as_of === null ? 'Waiting for the ledger.' : 'From the ledger, as of ' + clock(line.as_of) + '.';
    }
    note.dataset.reachable = String(reachable);
    note.querySelector('.symbol').textContent = reachable ? '' : '⚠';
    note.querySelector('.text').textContent = text;
    note.querySelector('.reason').textContent = reachable || line.reason === null ? '' : line.reason;
    const rows = line.stations.map((station) => {
      const row = make('tr');
      row.dataset.station = station.station;
      row.dataset.thisStation = String(station.this_station);
      const name = make('td', 'station');
      name.append(make('span', 'name', station.station));
      if (station.this_station) name.append(document.createTextNode(' '), make('span', 'mark', '◀ this station'));
      row.append(name,
                 make('td', 'programmed', String(station.programmed)),
                 make('td', 'failed', String(station.failed)),
                 make('td', 'stopped', String(station.stopped)),
                 make('td', 'yield', percent(station.yield)));
      return row;
    });
    byId('line-stations').tBodies[0].replaceChildren(...rows);
  }

  function render(next) {
    state = next;
    byId('station').textContent = next.station;
    byId('script').textContent = next.script.split('/').pop();
    const totals = next.totals;
    byId('total-programmed').textContent = String(totals.programmed);
    byId('total-failed').textContent = String(totals.failed);
    byId('total-stopped').textContent = String(totals.stopped);
    byId('total-yield').textContent = percent(totals.yield);
    byId('total-rate').textContent = totals.units_per_hour === null ? '–' : totals.units_per_hour.toFixed(1);
    renderLine(next.line);
    const holder = byId('slots');
    if (tiles.length !== next.slots.length) {
      tiles.length = 0;
      for (let i = 0; i < next.slots.length; ++i) tiles.push(newTile(i));
      holder.replaceChildren(...tiles);
    }
    next.slots.forEach((slot, i) => renderTile(tiles[i], slot, next.loop));
    renderUnits(next.units);
    byId('stop').disabled = next.stopping;
    if (next.stopping) notice('Stopping: the station ends once the units now running have ended.');
  }

  // Nothing on the page may claim a slot is running while the station cannot be heard.
  function lost() {
    setLink('lost');
    for (const tile of tiles) {
      tile.dataset.state = 'unknown';
      tile.querySelector('.symbol').textContent = LOOKS.unknown[0];
      tile.querySelector('.word').textContent = LOOKS.unknown[1];
      for (const part of ['.step', 'progress', '.bytes', '.paused-note', '.ledger-note', 'button.pause']) {
        show(tile.querySelector(part), false);
      }
    }
  }

  function connect() {
    if (source) source.close();
    source = new EventSource('/api/events');
    lastHeard = Date.now();
    source.addEventListener('state', (event) => {
      lastHeard = Date.now();
      if (document.body.dataset.link !== 'live') {
        setLink('live');
        checkSession();
      }
      render(JSON.parse(event.data));
    });
    source.addEventListener('ping', () => { lastHeard = Date.now(); });
    source.addEventListener('error', () => {
      lost();
      // The browser tries again by itself unless the server refused the stream outright.
      if (source.readyState === EventSource.CLOSED) setTimeout(connect, RETRY_MS);
    });
  }

  async function checkSession() {
    try {
      const reply = await fetch('/api/session', {cache: 'no-store'});
      controls = reply.ok && (await reply.json()).controls === true;
    } catch (e) {
      controls = false;
    }
    byId('login').hidden = controls;
    byId('stop').hidden = !controls;
    byId('logout').hidden = !controls;
    if (state && document.body.dataset.link === 'live') render(state);
  }

  async function control(path) {
    try {
      const reply = await fetch(path, {method: 'POST'});
      if (reply.status === 403) {
        notice('The controls need the station\'s token.');
        checkSession();
      } else if (!reply.ok) {
        notice('The station refused: ' + reply.status + ' ' + reply.statusText);
      } else if (!state || !state.stopping) {
        notice('');
      }
    } catch (e) {
      notice('The station cannot be reached.');
    }
  }

  byId('login').addEventListener('submit', async (event) => {
    event.preventDefault();
    const field = byId('token');
    try {
      const reply = await fetch('/api/session', {method: 'POST', body: field.value});
      field.value = '';
      notice(reply.ok ? '' : 'Wrong token.');
    } catch (e) {
      notice('The station cannot be reached.');
    }
    checkSession();
  });
  byId('logout').addEventListener('click', async () => {
    try { await fetch('/api/session', {method: 'DELETE'}); } catch (e) { /* shown below */ }
    checkSession();
  });
  byId('stop').addEventListener('click', () => control('/api/stop'));

  setInterval(() => {
    if (Date.now() - lastHeard > SILENCE_MS) {
      lost();
      connect();
    }
  }, SILENCE_MS / 4);
  setLink('connecting');
  checkSession();
  connect();
})();
