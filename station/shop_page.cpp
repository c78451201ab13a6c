/*
 * Holds the page's three served texts, each built once as a function-local static and returned by
 * reference, so every request serves the same string. The HTML is a frame of empty containers. The
 * script opens an EventSource on /events, folds each event into a model of benches kept by
 * station, and redraws the containers from that model. The style colors each tile by the state-*
 * class the script gives it.
 */
#include "station/shop_page.h"

const std::string& ShopPageHtml()
{
    // defer runs the script after parsing, when the ids it looks up (link, figures, benches,
    // failures) exist. Script and style are linked files, not inline, because the server's
    // Content-Security-Policy allows only same-origin ones.
    static const std::string html = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>The shop</title>
<link rel="stylesheet" href="/shop.css">
<script src="/shop.js" defer></script>
</head>
<body>
<header>
<h1>The shop</h1>
<p id="link" class="link">connecting…</p>
</header>
<section id="figures" class="figures"></section>
<main id="benches"></main>
<section class="failures">
<h2>Failures by step today</h2>
<ol id="failures"></ol>
</section>
<footer><a href="/records.csv">Run records (CSV)</a> · <a href="/metrics">Metrics</a></footer>
</body>
</html>
)";
    return html;
}

// In the script, sum gives null when no bench has that part yet, shown as –. yieldOf divides the
// summed first_pass_modems by the summed modems: benches at 8 of 10 and 6 of 10 give 14/20, shown
// as 70%. A tile's bar is permille/10 percent wide, so 450 gives 45%. Its class is state- plus the
// state with spaces turned to hyphens, so store unavailable becomes state-store-unavailable.
// Failures are summed per step across benches and listed most first, or as none.
const std::string& ShopPageScript()
{
    // take() applies one event to the model. A snapshot clears and refills it; slot replaces one
    // tile by its slot name; counts and figures update one bench; bench-gone removes a bench. Any
    // other event returns false and draws nothing. draw() rebuilds every bench, figure and failure
    // from the model. later() uses pending to fold all events of one animation frame into a single
    // draw, while a hidden page draws at once. Messages that do not parse as JSON are dropped.
    // Bench text goes in through textContent, so it never becomes markup.
    static const std::string script = R"JS('use strict';
const benches = new Map();  // station -> {slots: Map, counts, today, hour}

function bench(station) {
  if (!benches.has(station))
    benches.set(station, {slots: new Map(), counts: null, today: null, hour: null});
  return benches.get(station);
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function percent(v) { return v === null || v === undefined ? '–' : Math.round(v * 100) + '%'; }

function tile(slot) {
  const t = el('div', 'tile state-' + slot.state.replace(/ /g, '-'));
  t.dataset.slot = slot.slot;
  t.dataset.state = slot.state;
  t.appendChild(el('div', 'slot', slot.slot));
  t.appendChild(el('div', 'state', slot.state));
  t.appendChild(el('div', 'text', slot.text));
  const bar = el('div', 'bar');
  const fill = el('div', 'fill');
  fill.style.width = (slot.permille / 10) + '%';
  bar.appendChild(fill);
  t.appendChild(bar);
  const facts = el('dl', 'facts');
  for (const [name, value] of [['MDN', slot.mdn], ['Serial', slot.serial], ['Result', slot.result],
                               ['Operator', slot.operator]]) {
    if (value === null || value === undefined) continue;
    facts.appendChild(el('dt', null, name));
    facts.appendChild(el('dd', null, value));
  }
  t.appendChild(facts);
  return t;
}

function figure(label, value) {
  const f = el('div', 'figure');
  f.appendChild(el('div', 'value', value));
  f.appendChild(el('div', 'label', label));
  return f;
}

function sum(key, part) {
  let n = 0, any = false;
  for (const b of benches.values()) {
    const f = b[part];
    if (f) { n += f[key] || 0; any = true; }
  }
  return any ? n : null;
}

function yieldOf(part) {
  let modems = 0, first = 0;
  for (const b of benches.values()) {
    const f = b[part];
    if (f) { modems += f.modems; first += f.first_pass_modems; }
  }
  return modems ? first / modems : null;
}

function draw() {
  const main = document.getElementById('benches');
  main.replaceChildren();
  for (const [station, b] of benches) {
    const s = el('section', 'bench');
    s.dataset.station = station;
    const h = el('h2', null, station);
    if (b.counts) {
      const c = b.counts;
      h.appendChild(el('span', 'counts', c.used + ' used · ' + c.claimed + ' claimed · ' + c.tied + ' tied · ' +
                                      c.free + ' free'));
    }
    s.appendChild(h);
    const tiles = el('div', 'tiles');
    for (const slot of b.slots.values()) tiles.appendChild(tile(slot));
    s.appendChild(tiles);
    main.appendChild(s);
  }
  const figs = document.getElementById('figures');
  figs.replaceChildren(
    figure('runs today', sum('runs', 'today') ?? '–'),
    figure('first-pass yield today', percent(yieldOf('today'))),
    figure('runs last hour', sum('runs', 'hour') ?? '–'),
    figure('first-pass yield last hour', percent(yieldOf('hour'))));
  const failures = new Map();
  for (const b of benches.values())
    for (const f of (b.today ? b.today.failures_by_step : []))
      failures.set(f.step, (failures.get(f.step) || 0) + f.failures);
  const list = document.getElementById('failures');
  list.replaceChildren();
  for (const [step, n] of [...failures].sort((a, b) => b[1] - a[1])) {
    const li = el('li', null);
    li.appendChild(el('span', 'step', step));
    li.appendChild(el('span', 'n', n));
    list.appendChild(li);
  }
  if (!failures.size) list.appendChild(el('li', 'none', 'none'));
}

function take(e) {
  switch (e.event) {
  case 'snapshot':
    benches.clear();
    for (const b of e.benches) {
      const here = bench(b.station);
      for (const s of b.slots) here.slots.set(s.slot, s);
      here.counts = b.counts; here.today = b.today; here.hour = b.hour;
    }
    break;
  case 'slot': bench(e.station).slots.set(e.slot, e); break;
  case 'counts': bench(e.station).counts = e.counts; break;
  case 'figures': { const b = bench(e.station); b.today = e.today; b.hour = e.hour; break; }
  case 'bench-gone': benches.delete(e.station); break;
  default: return false;  // a run's own events: its slot's tile tells them
  }
  return true;
}

let pending = false;
function later() {
  if (pending) return;
  pending = true;
  requestAnimationFrame(() => { pending = false; draw(); });
}

const source = new EventSource('/events');
source.onopen = () => { document.getElementById('link').textContent = 'live'; };
source.onerror = () => { document.getElementById('link').textContent = 'reconnecting…'; };
source.onmessage = (m) => {
  let e;
  try { e = JSON.parse(m.data); } catch (_) { return; }
  if (take(e)) { if (document.hidden) draw(); else later(); }
};
)JS";
    // EventSource reconnects by itself after the retry delay the server sent, passing the last id
    // it saw. onopen and onerror only change the link's text.
    return script;
}

// The style keys off the classes the script sets: tile, slot, state, text, bar, fill, facts and
// state-*.
const std::string& ShopPageStyle()
{
    // color-scheme with Canvas and CanvasText follows the system's light or dark theme. The run,
    // pass and fail colors go on the border and state text of tiles whose state class matches, and
    // passed tiles also fill their bar in the pass color. Tiles pack into columns at least 14em
    // wide; below 30em they fall into one column with smaller type.
    static const std::string style = R"CSS(
:root { color-scheme: light dark; --pass: #1b873f; --fail: #c62828; --run: #1565c0; --idle: #757575; }
* { box-sizing: border-box; }
body { margin: 0; font: 20px/1.3 system-ui, sans-serif; background: Canvas; color: CanvasText; }
header { display: flex; align-items: baseline; gap: 1em; padding: 0.5em 1em 0; flex-wrap: wrap; }
h1 { margin: 0; font-size: 2em; }
.link { margin: 0; color: var(--idle); }
.figures { display: grid; grid-template-columns: repeat(auto-fit, minmax(9em, 1fr)); gap: 0.5em; padding: 0.5em 1em; }
.figure { border: 2px solid var(--idle); border-radius: 0.4em; padding: 0.3em 0.6em; }
.figure .value { font-size: 2.4em; font-weight: 700; }
.figure .label { color: var(--idle); }
.bench { padding: 0 1em; }
.bench h2 { font-size: 1.5em; margin: 0.6em 0 0.3em; display: flex; gap: 1em; flex-wrap: wrap; align-items: baseline; }
.counts { font-size: 0.7em; font-weight: 400; color: var(--idle); }
.tiles { display: grid; grid-template-columns: repeat(auto-fill, minmax(14em, 1fr)); gap: 0.6em; }
.tile { border: 3px solid var(--idle); border-radius: 0.5em; padding: 0.5em 0.7em; overflow-wrap: anywhere; }
.tile .slot { font-size: 0.9em; color: var(--idle); }
.tile .state { font-size: 1.8em; font-weight: 700; text-transform: uppercase; }
.tile .text { min-height: 2.6em; }
.bar { height: 0.5em; background: color-mix(in srgb, var(--idle) 25%, transparent); border-radius: 0.25em; margin: 0.3em 0; }
.fill { height: 100%; background: var(--run); border-radius: 0.25em; }
.facts { display: grid; grid-template-columns: auto 1fr; gap: 0 0.6em; margin: 0; font-size: 0.9em; }
.facts dt { color: var(--idle); }
.facts dd { margin: 0; font-family: ui-monospace, monospace; }
.state-running, .state-starting, .state-settling { border-color: var(--run); }
.state-running .state, .state-starting .state, .state-settling .state { color: var(--run); }
.state-passed { border-color: var(--pass); }
.state-passed .state { color: var(--pass); }
.state-passed .fill { background: var(--pass); }
.state-failed, .state-store-unavailable, .state-store-refused, .state-refused { border-color: var(--fail); }
.state-failed .state, .state-store-unavailable .state, .state-store-refused .state, .state-refused .state { color: var(--fail); }
.failures { padding: 0 1em; }
.failures h2 { font-size: 1.3em; }
.failures li { display: flex; gap: 1em; font-size: 1.2em; }
.failures .n { font-weight: 700; }
footer { padding: 1em; color: var(--idle); }
footer a { color: inherit; }
@media (max-width: 30em) {
  body { font-size: 17px; }
  .tiles { grid-template-columns: 1fr; }
  .figure .value { font-size: 1.8em; }
}
)CSS";
    return style;
}
