// The inspector's page: polls the API for the list, shows one exchange in
// detail, and replays it (as captured or edited). Captured data is shown as
// text only, never as markup.
"use strict";

const POLL_MS = 1000;
const LIST_LIMIT = 500;
const $ = (id) => document.getElementById(id);

const state = { items: [], selected: null, detail: null, signature: "", wantSelect: null };

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

async function api(method, path, body) {
  const opts = { method, headers: {} };
  if (method !== "GET") {
    opts.headers["Content-Type"] = "application/json";
    opts.body = JSON.stringify(body || {});
  }
  const r = await fetch(path, opts);
  const text = await r.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
  if (!r.ok) throw new Error((data && data.error) || `${r.status} ${r.statusText}`);
  return data;
}

function header(headers, name) {
  const n = name.toLowerCase();
  const h = (headers || []).find(([k]) => k.toLowerCase() === n);
  return h ? h[1] : "";
}

function fromBase64(b64) {
  const bin = atob(b64 || "");
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function toBase64(bytes) {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

function utf8(bytes) {
  try { return new TextDecoder("utf-8", { fatal: true }).decode(bytes); } catch (e) { return null; }
}

function when(iso) {
  const d = new Date(iso);
  return isNaN(d) ? "" : d.toLocaleTimeString([], { hour12: false }) + "." + String(d.getMilliseconds()).padStart(3, "0");
}

function duration(ms) {
  if (ms === null || ms === undefined) return "…";
  return ms < 1000 ? `${ms.toFixed(ms < 10 ? 1 : 0)} ms` : `${(ms / 1000).toFixed(2)} s`;
}

function size(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

function statusClass(s) { return s ? `s${String(s)[0]}` : ""; }

// --- the list ---------------------------------------------------------------

function matches(item) {
  const m = $("method").value;
  if (m && item.method !== m) return false;
  const s = $("status").value;
  if (s === "none" && item.status !== null) return false;
  if (s && s !== "none" && String(item.status || "")[0] !== s) return false;
  const q = $("q").value.trim().toLowerCase();
  if (!q) return true;
  const hay = [item.method, item.target, item.tunnel, item.remote_addr, String(item.status || ""), item.state,
    ...item.request_headers.flat(), ...item.response_headers.flat()].join("\n").toLowerCase();
  return hay.includes(q);
}

function renderList() {
  const rows = $("rows");
  rows.textContent = "";
  const shown = state.items.filter(matches);
  for (const item of shown) {
    const li = el("li", "row");
    li.dataset.id = item.id;
    if (item.id === state.selected) li.classList.add("selected");
    li.append(el("span", "method", item.method || "?"));
    li.append(el("span", `status ${statusClass(item.status)}`, item.status === null ? "—" : String(item.status)));
    li.append(el("span", "target", item.target || "(not HTTP)"));
    li.append(el("span", "when", when(item.started_at)));
    const sub = el("span", "sub", `${duration(item.duration_ms)} · ${size(item.response_body_size)} · ${item.tunnel}`);
    if (item.state !== "complete") sub.append(el("span", "badge", item.state));
    if (item.replay_of) sub.append(el("span", "badge replay", `replay of #${item.replay_of}`));
    li.append(sub);
    li.addEventListener("click", () => select(item.id));
    rows.append(li);
  }
  $("empty").hidden = state.items.length > 0;
  $("count").textContent = state.items.length === shown.length
    ? `${state.items.length} requests` : `${shown.length} of ${state.items.length} requests`;
}

async function poll() {
  if (document.hidden) return;
  try {
    const data = await api("GET", `/api/requests?limit=${LIST_LIMIT}`);
    state.items = data.requests;
    const sig = state.items.map((i) => `${i.id}:${i.state}:${i.duration_ms}:${i.response_body_size}`).join(",");
    if (sig !== state.signature) {
      state.signature = sig;
      renderList();
    }
    if (state.wantSelect && state.items.some((i) => i.id === state.wantSelect)) {
      const id = state.wantSelect;
      state.wantSelect = null;
      await select(id);
    } else if (state.detail && !["complete", "aborted", "unparsed", "upgraded"].includes(state.detail.state)) {
      await loadDetail(state.selected);
    }
  } catch (e) {
    $("count").textContent = `inspector unreachable: ${e.message}`;
  }
}

// --- the detail -------------------------------------------------------------

async function select(id) {
  state.selected = id;
  $("editor").hidden = true;
  $("note").textContent = "";
  for (const li of document.querySelectorAll(".row")) li.classList.toggle("selected", li.dataset.id === id);
  await loadDetail(id);
}

async function loadDetail(id) {
  try {
    const d = await api("GET", `/api/requests/${encodeURIComponent(id)}`);
    if (state.selected !== id) return;
    state.detail = d;
    renderDetail(d);
  } catch (e) {
    $("note").textContent = e.message;
  }
}

function renderHeaders(table, headers) {
  table.textContent = "";
  for (const [k, v] of headers) {
    const tr = el("tr");
    tr.append(el("td", "", k), el("td", "", v));
    table.append(tr);
  }
}

function renderBody(box, b64, total, truncated, headers) {
  box.textContent = "";
  const bytes = fromBase64(b64);
  if (total === 0) {
    box.append(el("p", "info", "No body"));
    return;
  }
  const type = header(headers, "content-type").toLowerCase();
  const info = `${size(total)} as sent${truncated ? `, first ${size(bytes.length)} shown` : ""}`;
  box.append(el("p", "info", `${type || "no content type"} · ${info}`));
  if (type.startsWith("image/") && !truncated && /^image\/(png|jpeg|gif|webp|bmp|x-icon|avif)/.test(type)) {
    const img = el("img");
    img.alt = "image body";
    img.src = `data:${type.split(";")[0]};base64,${b64}`;
    box.append(img);
    return;
  }
  const text = utf8(bytes);
  if (text !== null) {
    let shown = text;
    if (type.includes("json") && !truncated) {
      try { shown = JSON.stringify(JSON.parse(text), null, 2); } catch (e) { shown = text; }
    }
    box.append(el("pre", "", shown));
    return;
  }
  box.append(el("pre", "", hexdump(bytes)));
}

function hexdump(bytes) {
  const lines = [];
  for (let off = 0; off < bytes.length; off += 16) {
    const row = bytes.subarray(off, off + 16);
    const hex = Array.from(row, (b) => b.toString(16).padStart(2, "0")).join(" ");
    const ascii = Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : ".")).join("");
    lines.push(`${off.toString(16).padStart(8, "0")}  ${hex.padEnd(47)}  ${ascii}`);
  }
  return lines.join("\n");
}

function renderDetail(d) {
  $("hint").hidden = true;
  $("detail-body").hidden = false;
  $("main").classList.add("showing-detail");
  $("title").textContent = `${d.method || "?"} ${d.target || "(not HTTP)"}`;
  const parts = [
    d.status === null ? "no answer" : `${d.status} ${d.reason}`.trim(),
    d.state, duration(d.duration_ms), d.replay_of ? "sent by the inspector" : `from ${d.remote_addr || "?"}`,
    `tunnel ${d.tunnel}`, new Date(d.started_at).toLocaleString(),
  ];
  if (d.replay_of) parts.push(`replay of #${d.replay_of}`);
  $("meta").textContent = parts.join(" · ");
  renderHeaders($("req-headers"), d.request_headers);
  renderHeaders($("resp-headers"), d.response_headers);
  renderBody($("req-body"), d.request_body, d.request_body_size, d.request_body_truncated, d.request_headers);
  renderBody($("resp-body"), d.response_body, d.response_body_size, d.response_body_truncated, d.response_headers);
  const replayable = !!d.method;
  $("replay").disabled = !replayable || d.request_body_truncated;
  $("replay").title = d.request_body_truncated ? "The body was larger than the capture limit: edit and send it" : "";
  $("edit").disabled = !replayable;
}

async function replay(edit) {
  const d = state.detail;
  $("note").textContent = "Replaying…";
  try {
    const r = await api("POST", `/api/requests/${d.id}/replay`, edit || {});
    $("note").textContent = `Sent as #${r.id}`;
    $("editor").hidden = true;
    state.wantSelect = r.id;
    await poll();
  } catch (e) {
    $("note").textContent = `Replay failed: ${e.message}`;
  }
}

function openEditor() {
  const d = state.detail;
  $("e-method").value = d.method;
  $("e-target").value = d.target;
  $("e-headers").value = d.request_headers.map(([k, v]) => `${k}: ${v}`).join("\n");
  const bytes = fromBase64(d.request_body);
  const text = utf8(bytes);
  $("e-b64").checked = text === null;
  $("e-body").value = text === null ? d.request_body : text;
  $("editor").hidden = false;
}

function editedRequest() {
  const headers = [];
  for (const line of $("e-headers").value.split("\n")) {
    if (!line.trim()) continue;
    const colon = line.indexOf(":");
    if (colon <= 0) throw new Error(`not a header line: ${line}`);
    headers.push([line.slice(0, colon).trim(), line.slice(colon + 1).trim()]);
  }
  const raw = $("e-body").value;
  const body = $("e-b64").checked ? raw.replace(/\s+/g, "") : toBase64(new TextEncoder().encode(raw));
  return { method: $("e-method").value.trim(), target: $("e-target").value.trim(), headers, body };
}

function shellQuote(s) { return `'${String(s).replace(/'/g, `'\\''`)}'`; }

function curlCommand(d) {
  const host = header(d.request_headers, "host") || "localhost";
  const parts = ["curl", "-X", shellQuote(d.method), shellQuote(`https://${host}${d.target}`)];
  for (const [k, v] of d.request_headers) {
    const n = k.toLowerCase();
    if (n === "host" || n === "content-length" || n === "transfer-encoding") continue;
    parts.push("-H", shellQuote(`${k}: ${v}`));
  }
  if (d.request_body_size > 0) {
    const text = utf8(fromBase64(d.request_body));
    if (text !== null) parts.push("--data-binary", shellQuote(text));
    else parts.push("--data-binary", "@body.bin");
  }
  return parts.join(" ");
}

async function copyCurl() {
  const cmd = curlCommand(state.detail);
  try {
    await navigator.clipboard.writeText(cmd);
    $("note").textContent = "curl command copied";
  } catch (e) {
    window.prompt("curl command", cmd);
  }
}

function init() {
  for (const id of ["q", "method", "status"]) $(id).addEventListener("input", renderList);
  $("clear").addEventListener("click", async () => {
    await api("DELETE", "/api/requests");
    state.selected = null;
    state.detail = null;
    $("detail-body").hidden = true;
    $("hint").hidden = false;
    $("main").classList.remove("showing-detail");
    await poll();
  });
  $("back").addEventListener("click", () => $("main").classList.remove("showing-detail"));
  $("replay").addEventListener("click", () => replay(null));
  $("edit").addEventListener("click", openEditor);
  $("e-cancel").addEventListener("click", () => { $("editor").hidden = true; });
  $("editor").addEventListener("submit", (ev) => {
    ev.preventDefault();
    try { replay(editedRequest()); } catch (e) { $("note").textContent = e.message; }
  });
  $("curl").addEventListener("click", copyCurl);
  document.addEventListener("visibilitychange", poll);
  poll();
  setInterval(poll, POLL_MS);
}

init();
