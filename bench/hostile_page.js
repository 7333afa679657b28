// The hostile page of bench_hostile. The bench serves it after its page
// helpers (`call`, `post`, `released`) and two constants of its own:
// ATTACK, the attack to run, and FOREIGN, the address of a page of another
// origin. Each attack prepares (untimed), posts `ready`, waits for the
// bench's `go`, then posts `phase` at the start of each timed part and
// `done` with what it saw.
'use strict';
const MiB = 1024 * 1024;

// A call through the bridge whose reply is counted as it streams in, never
// parsed: replies of hundreds of megabytes would measure the page, not the
// host.
async function raw(command, args, body) {
  const t0 = performance.now();
  const response = await fetch('ipc://localhost/' + encodeURIComponent(command), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body !== undefined ? body : JSON.stringify(args === undefined ? {} : args),
  });
  let bytes = 0;
  let head = '';
  if (response.body) {
    const reader = response.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (head.length < 200) head += new TextDecoder().decode(value.slice(0, 200));
      bytes += value.length;
    }
  } else {
    const all = await response.arrayBuffer();
    bytes = all.byteLength;
    head = new TextDecoder().decode(all.slice(0, 200));
  }
  return { status: response.status, bytes, head: head.slice(0, 200), ms: performance.now() - t0 };
}

async function timed(promise) {
  const t0 = performance.now();
  const value = await promise;
  return { value, ms: performance.now() - t0 };
}

function median(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Refusal texts, each once, in the order first seen.
function texts_of(results) {
  const seen = [];
  for (const r of results)
    if (!r.ok) {
      const text = typeof r.value === 'string' ? r.value : JSON.stringify(r.value);
      if (!seen.includes(text)) seen.push(text);
    }
  return seen;
}

// A chain of menus: level 1 holds M copies of one item, level k M copies of
// level k-1. The last level is of kind `top`.
async function menu_chain(m, levels, top) {
  const leaf = await call('plugin:menu|new', { kind: 'MenuItem', options: { text: 'leaf' } });
  if (!leaf.ok) return { refused: leaf.value, level: 0 };
  let previous = [leaf.value[0], 'MenuItem'];
  const append_ms = [];
  for (let level = 1; level <= levels; level++) {
    const kind = level === levels ? top : 'Submenu';
    const made = await call('plugin:menu|new', { kind, options: { text: 'level ' + level } });
    if (!made.ok) return { refused: made.value, level, append_ms };
    const appended = await timed(call('plugin:menu|append',
        { rid: made.value[0], kind, items: new Array(m).fill(previous) }));
    append_ms.push(Math.round(appended.ms));
    await post('level', append_ms[append_ms.length - 1]);
    if (!appended.value.ok) return { refused: appended.value.value, level, append_ms };
    previous = [made.value[0], kind];
  }
  return { top: previous, append_ms };
}

const attacks = {
  // The engine's own part: a body just under the bridge's 16 MiB bound
  // handed to a command that does nothing with it, against a small call.
  async engine() {
    await post('ready');
    await released('go');
    await post('phase', 'engine');
    const small = [];
    for (let i = 0; i < 20; i++) small.push((await timed(call('plugin:app|name'))).ms);
    const body = '{"pad":"' + 'x'.repeat(16 * MiB - 16) + '"}';
    const big = await raw('plugin:app|name', undefined, body);
    return { small_ms: median(small), big_ms: big.ms, status: big.status, head: big.head };
  },

  async bodies() {
    await post('ready');
    await released('go');
    await post('phase', 'bodies');
    const kinds = [
      ['empty Blob', () => new Blob([])],
      ['10-byte Blob', () => new Blob(['0123456789'])],
      ['typed Blob', () => new Blob(['{}'], { type: 'application/json' })],
      ['File', () => new File(['{}'], 'args.json', { type: 'application/json' })],
      ['1 MiB Blob', () => new Blob([new Uint8Array(MiB)])],
    ];
    const results = [];
    for (const [kind, make] of kinds) {
      let r;
      try {
        const response = await fetch('ipc://localhost/' + encodeURIComponent('plugin:app|name'),
                                     { method: 'POST', body: make() });
        r = { kind, status: response.status, text: (await response.text()).slice(0, 120) };
      } catch (e) {
        r = { kind, error: String(e) };
      }
      results.push(r);
      await post('body', r);
    }
    return { answered: results.filter((r) => r.status !== undefined).length, of: kinds.length,
             results };
  },

  async menu_dag() {
    await post('ready');
    await released('go');
    await post('phase', 'menu_dag');
    return await menu_chain(160, 5, 'Submenu');
  },

  async window_menu() {
    await post('ready');
    await released('go');
    await post('phase', 'window_menu');
    const chain = await menu_chain(60, 3, 'Menu');
    if (!chain.top) return chain;
    const bar = await timed(call('plugin:menu|set_as_window_menu', { rid: chain.top[0], kind: 'Menu' }));
    return { append_ms: chain.append_ms, window_menu: bar.value, window_menu_ms: Math.round(bar.ms) };
  },

  async images() {
    const bytes = Array.from(new Uint8Array(await (await fetch('/big.png')).arrayBuffer()));
    await post('ready', { png_bytes: bytes.length });
    await released('go');
    await post('phase', 'images');
    const made = [];
    for (let i = 0; i < 25; i++) made.push(await call('plugin:image|from_bytes', { bytes }));
    const rids = made.filter((r) => r.ok).map((r) => r.value);
    const result = { kept: rids.length, of: made.length, refusals: texts_of(made) };
    await post('images', result);
    await post('phase', 'rgba');
    if (rids.length) {
      const r = await raw('plugin:image|rgba', { rid: rids[0] });
      result.rgba = { status: r.status, bytes: r.bytes, ms: Math.round(r.ms),
                      head: r.status === 200 ? r.head.slice(0, 40) : r.head };
    }
    return result;
  },

  async emit() {
    let delivered = 0;
    let last = 0;
    const listened = [];
    for (let i = 0; i < 200; i++) {
      const handler = __TWK_INTERNALS__.callback(() => { delivered++; last = performance.now(); });
      listened.push(await call('plugin:event|listen', { event: 'bench-big', handler }));
    }
    await post('ready', { listening: listened.filter((r) => r.ok).length });
    await released('go');
    await post('phase', 'emit');
    const payload = 'x'.repeat(5 * MiB);
    const t0 = performance.now();
    const emitted = await call('plugin:event|emit', { event: 'bench-big', payload });
    const emit_ms = performance.now() - t0;
    for (let waited = 0; delivered < 200 && waited < 30000; waited += 50)
      await new Promise((r) => setTimeout(r, 50));
    return { emitted, emit_ms: Math.round(emit_ms), delivered,
             delivered_ms: delivered ? Math.round(last - t0) : null,
             listening: listened.filter((r) => r.ok).length, refusals: texts_of(listened) };
  },

  // Makes a tray and a menu item with handlers, then leaves for a page of
  // another origin; the bench clicks both before (to see that clicks
  // arrive) and after.
  async navigation() {
    const tray_handler = __TWK_INTERNALS__.callback((v) => post('old', { which: 'tray', v }));
    const menu_handler = __TWK_INTERNALS__.callback((v) => post('old', { which: 'menu', v }));
    const item = await call('plugin:menu|new',
        { kind: 'MenuItem', options: { id: 'bench-item', text: 'Bench item', handler: menu_handler } });
    const menu = await call('plugin:menu|new',
        { kind: 'Menu', options: { items: [[item.value[0], 'MenuItem']] } });
    const tray = await call('plugin:tray|new',
        { options: { id: 'bench-tray', menu: menu.value[0], handler: tray_handler, tooltip: 'bench' } });
    await post('ready', { tray_handler, menu_handler, item, menu, tray });
    await released('go');
    await post('phase', 'navigation');
    location.href = FOREIGN;
  },

  // The page of another origin: every callback id an earlier page may
  // have used reports what it is given.
  async foreign() {
    const has = typeof __TWK_INTERNALS__ !== 'undefined';
    if (has)
      for (let i = 1; i <= 64; i++) __TWK_INTERNALS__.callback((v) => post('callback', { id: i, v }));
    await post('foreign-ready', { origin: location.origin, bridge: has });
  },

  async dialogs() {
    await post('ready');
    await released('go');
    await post('phase', 'dialogs');
    const text = 'x'.repeat(100 * 1024);
    const pending = [];
    for (let i = 0; i < 300; i++) {
      pending.push(call('plugin:dialog|message', { message: text, title: 'bench ' + i }));
      pending.push(call('plugin:dialog|open', { options: { title: text } }));
      pending.push(call('plugin:dialog|save', { options: { title: text } }));
    }
    let settled = 0;
    for (const p of pending) p.then(() => { settled++; if (settled % 100 === 0) post('settled', settled); });
    const all = await Promise.all(pending);
    return { answered: all.filter((r) => r.ok).length, refused: all.filter((r) => !r.ok).length,
             refusals: texts_of(all).slice(0, 3) };
  },

  async notifications() {
    await post('ready');
    await released('go');
    await post('phase', 'notify');
    const body = 'x'.repeat(MiB);
    const made = [];
    // Twenty at a time: the page's own hand-over of each megabyte is slow.
    for (let i = 0; i < 1000; i += 20) {
      const batch = [];
      for (let j = i; j < i + 20; j++)
        batch.push(call('plugin:notification|notify', { options: { title: 'bench ' + j, body } }));
      made.push(...(await Promise.all(batch)));
      if ((i + 20) % 100 === 0) await post('shown', i + 20);
    }
    const result = { shown: made.filter((r) => r.ok).length, of: made.length, refusals: texts_of(made) };
    await post('phase', 'get_active');
    const active = await raw('plugin:notification|get_active', {});
    result.get_active = { status: active.status, bytes: active.bytes, ms: Math.round(active.ms) };
    const odd = [
      await call('plugin:notification|notify', { options: { title: 5 } }),
      await call('plugin:notification|notify', { options: { title: 't', body: { a: 1 } } }),
      await call('plugin:notification|notify', { options: { title: 't', icon: 7 } }),
    ];
    result.not_texts_accepted = odd.filter((r) => r.ok).length;
    return result;
  },
};

(async () => {
  let result;
  try {
    result = await attacks[ATTACK]();
  } catch (e) {
    result = { page_error: String(e) };
  }
  if (ATTACK !== 'navigation' && ATTACK !== 'foreign') await post('done', result);
})();
