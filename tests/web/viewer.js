// Browser viewer of a veloran host, through the test signalling service on the same origin.
//
// URL parameters:
//   call=0     send the offer at once instead of calling first (host started with --unattended)
//   video=0    offer no video line: the host sends JPEG frames on "frames" only
//   user=, name=   who the host's consent box names (default "viewer", "Browser viewer")
//
// Progress for tests and the console: window.stats; window.veloran.send(msg) sends a control
// message on "input". For latency measurements, window.veloran.watch(x, y) records every video
// frame shown (requestVideoFrameCallback) with the brightness of picture pixel (x, y) in
// window.shown, and the control messages sent are timed in window.sentAt (performance.now()).
'use strict';

(() => {
  const params = new URLSearchParams(location.search);
  const opts = {
    call: params.get('call') !== '0',
    video: params.get('video') !== '0',
    user: params.get('user') || 'viewer',
    name: params.get('name') || 'Browser viewer',
  };

  const stats = {
    state: 'starting',
    viewerId: null,
    connection: 'new',
    decodedFrames: 0,
    videoWidth: 0,
    videoHeight: 0,
    capability: null,       // the host's first message on "input"
    firstInput: null,       // "t" of that first message
    jpegFrames: 0,
    jpegBad: 0,             // frames whose header does not match their length or whose JPEG fails
    jpegWidth: 0,
    jpegHeight: 0,
    jpegSeq: null,
    surface: 'video',
    sent: 0,
    sentPointer: 0,
    lastPointer: null,      // the last pointer message sent
    windows: null,
    optimized: null,
    offerAt: null,          // performance.now() when the offer went out
    firstFrameAt: null,     // ... when the first video frame was shown
    errors: [],
  };
  window.stats = stats;
  window.shown = [];
  window.sentAt = [];

  const $ = (id) => document.getElementById(id);
  const video = $('video');
  const canvas = $('canvas');
  const ctx = canvas.getContext('2d');
  const surface = $('surface');

  let ws = null;
  let pc = null;
  let input = null;
  let offerSent = false;
  let remoteSet = false;
  let pendingIce = [];
  let lastJpegAt = 0;
  let callRetry = null;

  function setState(s) {
    stats.state = s;
    $('state').textContent = s;
  }

  function fail(where, e) {
    const text = `${where}: ${e && e.message ? e.message : e}`;
    stats.errors.push(text);
    console.error(text);
  }

  function sendWs(msg) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
  }

  function sendSignal(data) {
    sendWs({ t: 'signal', to: 'host', data });
  }

  // One control message on "input"; false when the channel is not open.
  function send(msg) {
    if (!input || input.readyState !== 'open') return false;
    input.send(JSON.stringify(msg));
    window.sentAt.push({ t: msg.t, at: performance.now() });
    if (window.sentAt.length > 1000) window.sentAt.shift();
    stats.sent++;
    if (msg.t === 'pointer') {
      stats.sentPointer++;
      stats.lastPointer = msg;
    }
    return true;
  }

  // ---- signalling ----

  function connectService() {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    ws = new WebSocket(`${scheme}://${location.host}/viewer`);
    setState('signalling');
    ws.onmessage = (ev) => {
      let m;
      try { m = JSON.parse(ev.data); } catch (e) { return fail('service message', e); }
      onService(m).catch((e) => fail(`handling "${m.t}"`, e));
    };
    ws.onclose = () => { if (stats.connection !== 'connected') setState('service closed'); };
    ws.onerror = () => fail('service', 'WebSocket error');
  }

  function askForCall() {
    setState('calling');
    sendWs({ t: 'call', user: opts.user, name: opts.name });
  }

  async function onService(m) {
    switch (m.t) {
      case 'welcome':
        stats.viewerId = m.id;
        if (opts.call) askForCall(); else await startPeer();
        break;
      case 'error':
        if (m.reason === 'no-host') {
          // the host has not registered yet: ask again shortly
          setState('waiting for host');
          clearTimeout(callRetry);
          callRetry = setTimeout(askForCall, 2000);
        } else {
          fail('service', m.reason);
        }
        break;
      case 'call-ok':
        await startPeer();
        break;
      case 'call-reject':
        setState('call rejected');
        break;
      case 'signal':
        await onSignal(m.data || {});
        break;
      default:
        break;
    }
  }

  async function onSignal(d) {
    if (!pc) return;
    if (d.kind === 'answer' && d.sdp) {
      const desc = typeof d.sdp === 'string' ? { type: 'answer', sdp: d.sdp } : d.sdp;
      await pc.setRemoteDescription(desc);
      remoteSet = true;
      setState('answered');
      const queued = pendingIce;
      pendingIce = [];
      for (const c of queued) await addIce(c);
    } else if (d.kind === 'ice' && d.candidate) {
      if (remoteSet) await addIce(d.candidate); else pendingIce.push(d.candidate);
    }
  }

  async function addIce(c) {
    try { await pc.addIceCandidate(c); } catch (e) { fail('candidate', e); }
  }

  // ---- the peer connection ----

  function gatheringDone(timeoutMs) {
    if (pc.iceGatheringState === 'complete') return Promise.resolve();
    return new Promise((resolve) => {
      const t = setTimeout(resolve, timeoutMs);
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') { clearTimeout(t); resolve(); }
      });
    });
  }

  async function startPeer() {
    closePeer();
    setState('offering');
    pc = new RTCPeerConnection({ iceServers: [] });
    offerSent = false;
    remoteSet = false;
    pendingIce = [];
    if (opts.video) pc.addTransceiver('video', { direction: 'recvonly' });

    input = pc.createDataChannel('input');
    input.onopen = () => setState('connected');
    input.onmessage = (ev) => onInput(ev.data);
    const frames = pc.createDataChannel('frames');
    frames.binaryType = 'arraybuffer';
    frames.onmessage = (ev) => onFrame(ev.data);

    pc.ontrack = (ev) => {
      video.srcObject = ev.streams[0] || new MediaStream([ev.track]);
      video.play().catch((e) => fail('play', e));
    };
    pc.onicecandidate = (ev) => {
      // candidates found after the offer went out follow it one by one
      if (ev.candidate && offerSent) sendSignal({ kind: 'ice', candidate: ev.candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => {
      stats.connection = pc.connectionState;
      if (pc.connectionState === 'failed') setState('connection failed');
    };

    await pc.setLocalDescription(await pc.createOffer());
    await gatheringDone(3000);
    offerSent = true;
    stats.offerAt = performance.now();
    sendSignal({ kind: 'offer', sdp: { type: 'offer', sdp: pc.localDescription.sdp } });
    setState('offer sent');
  }

  function closePeer() {
    if (pc) pc.close();
    pc = null;
    input = null;
  }

  function onInput(data) {
    let m;
    try { m = JSON.parse(data); } catch (e) { return fail('input message', e); }
    if (stats.firstInput === null) stats.firstInput = m.t;
    if (m.t === 'mogucnosti') stats.capability = m;
    else if (m.t === 'windows') showWindows(m.list || []);
    else if (m.t === 'optimized') stats.optimized = { w: m.w, h: m.h };
  }

  // ---- JPEG frames: 4 bytes length, 2 width, 2 height, 2 sequence, 2 zero, then the JPEG ----

  let drawing = Promise.resolve();
  function onFrame(buf) {
    if (!(buf instanceof ArrayBuffer) || buf.byteLength < 12) { stats.jpegBad++; return; }
    const v = new DataView(buf);
    const n = v.getUint32(0);
    const w = v.getUint16(4);
    const h = v.getUint16(6);
    const seq = v.getUint16(8);
    if (n + 12 !== buf.byteLength) { stats.jpegBad++; return; }
    const blob = new Blob([new Uint8Array(buf, 12, n)], { type: 'image/jpeg' });
    // draw in arrival order
    drawing = drawing.then(async () => {
      try {
        const bmp = await createImageBitmap(blob);
        if (bmp.width !== w || bmp.height !== h) stats.jpegBad++;
        if (canvas.width !== bmp.width) canvas.width = bmp.width;
        if (canvas.height !== bmp.height) canvas.height = bmp.height;
        ctx.drawImage(bmp, 0, 0);
        bmp.close();
        stats.jpegFrames++;
        stats.jpegWidth = w;
        stats.jpegHeight = h;
        stats.jpegSeq = seq;
        lastJpegAt = performance.now();
        chooseSurface();
      } catch (e) {
        stats.jpegBad++;
        fail('jpeg', e);
      }
    });
  }

  // JPEG frames that keep coming mean the host is not sending video (or fell back to JPEG).
  function chooseSurface() {
    const jpeg = lastJpegAt > 0 && performance.now() - lastJpegAt < 2000;
    stats.surface = jpeg ? 'canvas' : 'video';
    canvas.classList.toggle('hidden', !jpeg);
    video.classList.toggle('hidden', jpeg);
  }

  async function pollStats() {
    if (pc) {
      try {
        const report = await pc.getStats();
        report.forEach((r) => {
          if (r.type === 'inbound-rtp' && r.kind === 'video') {
            stats.decodedFrames = r.framesDecoded || 0;
            stats.videoWidth = r.frameWidth || 0;
            stats.videoHeight = r.frameHeight || 0;
          }
        });
      } catch (e) { /* the connection is closing */ }
    }
    chooseSurface();
    $('info').textContent = stats.surface === 'canvas'
      ? `JPEG ${stats.jpegWidth}x${stats.jpegHeight} #${stats.jpegFrames}`
      : `H.264 ${stats.videoWidth}x${stats.videoHeight} #${stats.decodedFrames}`;
  }
  setInterval(pollStats, 500);

  // ---- control input ----

  // The displayed picture's rectangle inside an element drawn with object-fit: contain.
  function pictureRect(el) {
    const box = el.getBoundingClientRect();
    const nw = el === video ? video.videoWidth : canvas.width;
    const nh = el === video ? video.videoHeight : canvas.height;
    if (!nw || !nh || !box.width || !box.height) return box;
    const s = Math.min(box.width / nw, box.height / nh);
    const w = nw * s;
    const h = nh * s;
    return { left: box.left + (box.width - w) / 2, top: box.top + (box.height - h) / 2, width: w, height: h };
  }

  function position(ev) {
    const r = pictureRect(stats.surface === 'canvas' ? canvas : video);
    const clamp = (v) => Math.min(1, Math.max(0, v));
    return { x: clamp((ev.clientX - r.left) / r.width), y: clamp((ev.clientY - r.top) / r.height) };
  }

  // DOM buttons (0 left, 1 middle, 2 right) -> host buttons (1 left, 2 middle, 3 right).
  const hostButton = (b) => (b === 1 ? 2 : b === 2 ? 3 : 1);
  // Pressed-buttons mask (1 left, 2 right, 4 middle) -> host button, 0 when none is pressed.
  const heldButton = (mask) => (mask & 1 ? 1 : mask & 4 ? 2 : mask & 2 ? 3 : 0);

  surface.addEventListener('pointermove', (ev) => {
    send({ t: 'pointer', ty: 'move', buttons: heldButton(ev.buttons), ...position(ev) });
  });
  surface.addEventListener('pointerdown', (ev) => {
    surface.focus();
    surface.setPointerCapture(ev.pointerId);
    send({ t: 'pointer', ty: 'down', buttons: hostButton(ev.button), ...position(ev) });
    ev.preventDefault();
  });
  surface.addEventListener('pointerup', (ev) => {
    send({ t: 'pointer', ty: 'up', buttons: hostButton(ev.button), ...position(ev) });
  });
  surface.addEventListener('contextmenu', (ev) => ev.preventDefault());
  surface.addEventListener('wheel', (ev) => {
    // one notch (about 100 px, 3 lines) becomes 40, which the host turns into one wheel click
    const px = ev.deltaMode === 1 ? ev.deltaY * 33 : ev.deltaMode === 2 ? ev.deltaY * 100 : ev.deltaY;
    send({ t: 'wheel', dy: px * 0.4, ...position(ev) });
    ev.preventDefault();
  }, { passive: false });

  function onKey(ev, down) {
    if (ev.isComposing) return;
    send({
      t: 'key', k: ev.key, down,
      mods: { ctrl: ev.ctrlKey, shift: ev.shiftKey, alt: ev.altKey, meta: ev.metaKey },
    });
    ev.preventDefault();
  }
  surface.addEventListener('keydown', (ev) => onKey(ev, true));
  surface.addEventListener('keyup', (ev) => onKey(ev, false));

  // ---- toolbar ----

  $('mode').addEventListener('change', (ev) => send({ t: 'nacin', m: ev.target.value }));
  $('list').addEventListener('click', () => send({ t: 'list-windows' }));
  $('windows').addEventListener('change', (ev) => send({ t: 'window', id: ev.target.value }));
  $('reconnect').addEventListener('click', () => {
    if (opts.call) askForCall(); else startPeer().catch((e) => fail('offer', e));
  });

  function showWindows(list) {
    stats.windows = list;
    const sel = $('windows');
    sel.length = 1;
    for (const w of list) {
      const o = document.createElement('option');
      o.value = w.id;
      o.textContent = `${w.title || w.id} (${w.w}x${w.h})`;
      sel.appendChild(o);
    }
  }

  // ---- frames shown ----

  let probe = null;
  const probeCanvas = document.createElement('canvas');
  probeCanvas.width = 1;
  probeCanvas.height = 1;
  const probeCtx = probeCanvas.getContext('2d', { willReadFrequently: true });

  function onShown(now, meta) {
    if (stats.firstFrameAt === null) stats.firstFrameAt = now;
    if (probe) {
      let luma = -1;
      try {
        probeCtx.drawImage(video, probe.x, probe.y, 1, 1, 0, 0, 1, 1);
        const [r, g, b] = probeCtx.getImageData(0, 0, 1, 1).data;
        luma = Math.round(0.299 * r + 0.587 * g + 0.114 * b);
      } catch (e) { /* no frame yet */ }
      window.shown.push({
        now, luma,
        expected: meta.expectedDisplayTime,
        received: meta.receiveTime === undefined ? null : meta.receiveTime,
      });
      if (window.shown.length > 3000) window.shown.shift();
    }
    video.requestVideoFrameCallback(onShown);
  }
  if ('requestVideoFrameCallback' in HTMLVideoElement.prototype) video.requestVideoFrameCallback(onShown);

  function watch(x, y) {
    probe = { x, y };
    window.shown = [];
  }

  window.veloran = { send, stats, opts, watch, get pc() { return pc; } };
  connectService();
})();
