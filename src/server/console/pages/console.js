"use strict";
// The console's pages: one document, a page per command of the window, all
// through the JSON API (docs/console-api.md). No library, nothing fetched
// from elsewhere.
(function () {
  let csrf = sessionStorage.getItem("csrf") || "";
  let mustChangePassword = sessionStorage.getItem("mustChange") === "1";
  let events = null;
  const $ = (id) => document.getElementById(id);
  const recent = [];

  function show(message, text, error) {
    const el = $(message);
    el.textContent = text || "";
    el.classList.toggle("error", !!error);
  }

  async function api(method, path, body) {
    const headers = { "Content-Type": "application/json" };
    if (method !== "GET") headers["X-CSRF-Token"] = csrf;
    const res = await fetch(path, {
      method, headers, credentials: "same-origin",
      body: method === "GET" ? undefined : JSON.stringify(body || {}),
    });
    let data = {};
    try { data = await res.json(); } catch (e) { data = {}; }
    if (res.status === 401 && path !== "/api/login") { loggedOut(); }
    if (res.status === 403 && data.error === "change-password") { mustChangePassword = true; page("password"); }
    return { status: res.status, data, headers: res.headers };
  }

  function loggedOut() {
    csrf = "";
    sessionStorage.removeItem("csrf");
    if (events) { events.close(); events = null; }
    $("nav").hidden = true;
    page("login");
  }

  function page(name) {
    document.querySelectorAll(".page").forEach((p) => { p.hidden = p.id !== "page-" + name; });
    document.querySelectorAll("nav button[data-page]").forEach((b) => {
      b.classList.toggle("current", b.dataset.page === name);
    });
    if (name === "status") loadStatus();
    if (name === "lock") loadLock();
    if (name === "system") loadSystem();
    if (name === "test") loadTest();
    if (name === "log" && !document.querySelector("#log-form [name=date]").value) {
      document.querySelector("#log-form [name=date]").value = new Date().toISOString().slice(0, 10);
    }
  }

  function cell(row, text, cls) {
    const td = document.createElement("td");
    td.textContent = text === undefined || text === null ? "" : String(text);
    if (cls) td.className = cls;
    row.appendChild(td);
  }

  function fact(table, name, value) {
    const row = document.createElement("tr");
    cell(row, name);
    cell(row, value);
    table.appendChild(row);
  }

  function drawRecent() {
    const body = document.querySelector("#recent tbody");
    body.textContent = "";
    recent.slice().reverse().forEach((e) => {
      const row = document.createElement("tr");
      cell(row, e.time); cell(row, e.client); cell(row, e.kind); cell(row, e.room);
      cell(row, e.code, "code-" + e.code); cell(row, e.cardNo);
      body.appendChild(row);
    });
  }

  function addEvent(e) {
    if (recent.length && recent[recent.length - 1].seq >= e.seq) return;
    recent.push(e);
    while (recent.length > 100) recent.shift();
    drawRecent();
  }

  function startEvents() {
    if (events || !csrf || mustChangePassword) return;
    events = new EventSource("/api/events");
    events.onopen = () => { $("live-state").textContent = "（实时）"; };
    events.onmessage = (m) => { try { addEvent(JSON.parse(m.data)); } catch (e) { /* ignore */ } };
    events.onerror = () => { $("live-state").textContent = "（连接中断，正在重连）"; };
  }

  function bytes(n) { return (n / 1048576).toFixed(0) + " MiB"; }

  async function loadStatus() {
    const r = await api("GET", "/api/status");
    if (r.status !== 200) return;
    const s = r.data;
    const t = $("status-table");
    t.textContent = "";
    fact(t, "版本", s.version);
    fact(t, "前台", s.desk);
    fact(t, "门锁接口端口", s.doorlockPort);
    fact(t, "控制台端口", s.consolePort);
    fact(t, "编码器库", (s.encoder.lines || []).join(" / ") + (s.encoder.ready ? "（就绪）" : "（未就绪）"));
    fact(t, "记录库", s.store.describe + (s.store.reachable ? "（可访问）" : "（无法访问：" + (s.store.error || "") + "）"));
    const up = s.uptimeSeconds;
    fact(t, "运行时间", Math.floor(up / 86400) + " 天 " + Math.floor(up % 86400 / 3600) + " 小时 " + Math.floor(up % 3600 / 60) + " 分");
    fact(t, "可用空间", (s.freeBytes !== undefined ? bytes(s.freeBytes) : "?") + (s.logMinFreeBytes !== null ? "（LogMinFreeMB：" + bytes(s.logMinFreeBytes) + "）" : ""));
    fact(t, "证书 SHA-256 指纹", s.fingerprint);
    const w = $("status-warnings");
    w.textContent = "";
    (s.warnings.length ? s.warnings : ["无"]).forEach((text) => {
      const li = document.createElement("li"); li.textContent = text; w.appendChild(li);
    });
    const counts = document.querySelector("#status-counts tbody");
    counts.textContent = "";
    s.requests.forEach((c) => {
      const row = document.createElement("tr");
      cell(row, c.kind); cell(row, c.code, "code-" + c.code); cell(row, c.count);
      counts.appendChild(row);
    });
    s.recent.forEach(addEvent);
    startEvents();
  }

  function fillSelect(select, items, value) {
    select.textContent = "";
    const none = document.createElement("option");
    none.value = ""; none.textContent = "";
    select.appendChild(none);
    items.forEach((item) => {
      const o = document.createElement("option"); o.value = item; o.textContent = item; select.appendChild(o);
    });
    select.value = value;
  }

  async function loadLock() {
    const r = await api("GET", "/api/options/lock");
    if (r.status !== 200) return;
    const f = $("lock-form");
    fillSelect(f.PortName, r.data.PortNames, r.data.PortName);
    fillSelect(f.LockTypeName, r.data.LockTypeNames, r.data.LockTypeName);
    f.Password.value = "";
    f.ClientID.value = r.data.ClientID;
    f.SectorNo.value = r.data.SectorNo;
    f.PubDoor.value = r.data.PubDoor;
    show("lock-message", "");
  }

  async function saveLock(ev) {
    ev.preventDefault();
    const f = $("lock-form");
    const body = { PortName: f.PortName.value, LockTypeName: f.LockTypeName.value,
      ClientID: f.ClientID.value, SectorNo: f.SectorNo.value, PubDoor: f.PubDoor.value };
    if (f.Password.value !== "") body.Password = f.Password.value;
    const r = await api("PUT", "/api/options/lock", body);
    show("lock-message", r.data.message || r.data.error, r.status !== 200);
  }

  const systemKeys = ["DoorlockPortNo", "DelayMinutes", "DelayMinutes2", "UseNativeDoorlockDb",
    "SaveDoorlockRecord", "AllowedClients", "CardWaitTimeout", "Connection", "PasswordFile",
    "RoomLockTimeout", "Desk"];

  async function loadSystem() {
    const r = await api("GET", "/api/options/system");
    if (r.status !== 200) return;
    const f = $("system-form");
    systemKeys.forEach((k) => {
      if (f[k].type === "checkbox") f[k].checked = !!r.data[k]; else f[k].value = r.data[k];
    });
    show("system-message", "");
  }

  async function saveSystem(ev) {
    ev.preventDefault();
    const f = $("system-form");
    const body = {};
    systemKeys.forEach((k) => { body[k] = f[k].type === "checkbox" ? f[k].checked : f[k].value; });
    const r = await api("PUT", "/api/options/system", body);
    show("system-message", r.data.message || r.data.error, r.status !== 200);
  }

  async function savePassword(ev) {
    ev.preventDefault();
    const f = $("password-form");
    const r = await api("POST", "/api/password", { old: f.old.value, new: f.new.value, confirm: f.confirm.value });
    show("password-message", r.data.message || r.data.error, r.status !== 200);
    if (r.status === 200) {
      f.reset();
      mustChangePassword = false;
      sessionStorage.setItem("mustChange", "0");
    }
  }

  async function loadTest() {
    const f = $("test-form");
    if (f.CheckIn.value) return;
    const r = await api("GET", "/api/test/defaults");
    if (r.status !== 200) return;
    ["RoomBuildingCode", "RoomFloorCode", "RoomNo", "CheckIn", "CheckOut"].forEach((k) => { f[k].value = r.data[k]; });
  }

  async function testCommand(command) {
    const r = await api("POST", "/api/test/" + command, {});
    if (command === "read" && r.status === 200) $("card-no").value = r.data.CardNo;
    show("test-message", r.status === 200 ? (r.data.ok ? "成功" : "失败") : (r.data.message || r.data.error), r.status !== 200 || !r.data.ok);
  }

  async function writeCard(ev) {
    ev.preventDefault();
    const f = $("test-form");
    const r = await api("POST", "/api/test/write", { RoomBuildingCode: f.RoomBuildingCode.value,
      RoomFloorCode: f.RoomFloorCode.value, RoomNo: f.RoomNo.value, CheckIn: f.CheckIn.value,
      CheckOut: f.CheckOut.value, IsCopy: f.IsCopy.checked });
    if (r.status === 200) {
      $("card-no").value = r.data.CardNo;
      show("test-message", (r.data.ok ? "写卡成功，卡号 " : "写卡失败，卡号 ") + r.data.CardNo, !r.data.ok);
    } else {
      show("test-message", r.data.message || r.data.error, true);
    }
  }

  function recordsQuery() {
    const f = $("records-form");
    const q = new URLSearchParams();
    ["room", "card", "since", "until"].forEach((k) => { if (f[k].value) q.set(k, f[k].value); });
    return q;
  }

  async function findRecords(ev) {
    ev.preventDefault();
    const q = recordsQuery();
    const r = await api("GET", "/api/records?" + q.toString());
    const body = document.querySelector("#records tbody");
    body.textContent = "";
    if (r.status !== 200) { show("records-message", r.data.message || r.data.error, true); return; }
    show("records-message", r.data.records.length ? "" : "没有记录");
    r.data.records.forEach((x) => {
      const row = document.createElement("tr");
      [x.OpratingTime, x.RoomNo, x.Desk, x.CardNo, x.IsCopy ? "复制" : "新卡", x.GuestName,
        x.LastCheckInTime, x.CheckInTime, x.CheckOutTime].forEach((v) => cell(row, v));
      body.appendChild(row);
    });
    q.set("format", "csv");
    $("records-csv").href = "/api/records?" + q.toString();
    $("records-csv").hidden = false;
  }

  let logLines = [];
  function drawLog() {
    const filter = $("log-filter").value;
    $("log-text").textContent = logLines.filter((l) => !filter || l.includes(filter)).join("\n");
  }

  async function showLog(ev) {
    ev.preventDefault();
    const date = document.querySelector("#log-form [name=date]").value.replace(/-/g, "");
    const r = await api("GET", "/api/log?date=" + encodeURIComponent(date));
    if (r.status !== 200) {
      logLines = [];
      drawLog();
      $("log-raw").hidden = true;
      show("log-message", r.status === 404 ? "这一天没有日志" : (r.data.message || r.data.error), true);
      return;
    }
    show("log-message", "");
    logLines = r.data.text.split(/\r?\n/);
    drawLog();
    $("log-raw").href = "/api/log?date=" + date + "&format=raw";
    $("log-raw").download = date + ".LOG";
    $("log-raw").hidden = false;
  }

  async function login(ev) {
    ev.preventDefault();
    const r = await api("POST", "/api/login", { password: $("login-password").value });
    $("login-password").value = "";
    if (r.status !== 200) {
      let text = r.data.message || r.data.error;
      if (r.status === 429) text += "（" + r.headers.get("Retry-After") + " 秒）";
      show("login-message", text, true);
      return;
    }
    show("login-message", "");
    csrf = r.data.csrf;
    mustChangePassword = r.data.changePassword;
    sessionStorage.setItem("csrf", csrf);
    sessionStorage.setItem("mustChange", mustChangePassword ? "1" : "0");
    $("nav").hidden = false;
    page(mustChangePassword ? "password" : "status");
    if (mustChangePassword) show("password-message", "管理员密码仍是默认密码：请先更改。", true);
  }

  async function restart() {
    const r = await api("POST", "/api/restart", {});
    show("restart-message", r.status === 200 ? "服务正在重新启动…" : (r.data.message || r.data.error), r.status !== 200);
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("login-form").addEventListener("submit", login);
    $("lock-form").addEventListener("submit", saveLock);
    $("system-form").addEventListener("submit", saveSystem);
    $("password-form").addEventListener("submit", savePassword);
    $("test-form").addEventListener("submit", writeCard);
    $("records-form").addEventListener("submit", findRecords);
    $("log-form").addEventListener("submit", showLog);
    $("log-filter").addEventListener("input", drawLog);
    $("restart").addEventListener("click", restart);
    $("logout").addEventListener("click", async () => { await api("POST", "/api/logout", {}); loggedOut(); });
    document.querySelectorAll("nav button[data-page]").forEach((b) => b.addEventListener("click", () => page(b.dataset.page)));
    document.querySelectorAll("[data-test]").forEach((b) => b.addEventListener("click", () => testCommand(b.dataset.test)));
    document.querySelectorAll("button.reload").forEach((b) => b.addEventListener("click", () => {
      page(b.closest(".page").id.replace("page-", ""));
    }));
    if (csrf) {
      $("nav").hidden = false;
      page(mustChangePassword ? "password" : "status");
    } else {
      page("login");
    }
  });
})();
