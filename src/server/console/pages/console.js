"use strict";
// The console's pages: one document, a page per command of the window, all
// through the JSON API (docs/console-api.md). No library, nothing fetched
// from elsewhere.
(function () {
  let csrf = sessionStorage.getItem("csrf") || "";
  let mustChangePassword = sessionStorage.getItem("mustChange") === "1";
  const $ = (id) => document.getElementById(id);
  const recent = [];
  const sessionEnded = "会话已结束（长时间未操作、已退出登录、密码已更改或服务已重新启动），请重新登录。";
  // The live list: its fetch while it runs, and the timer of its next try.
  let live = null;
  let liveRetry = null;
  // The server's start the requests' numbers count from, and the counts by
  // kind and result with the last request they hold.
  let start = "";
  const counts = new Map();
  let countsThrough = 0;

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
    if (res.status === 401 && path !== "/api/login") { loggedOut(csrf ? sessionEnded : ""); }
    if (res.status === 403 && data.error === "change-password") { mustChangePassword = true; page("password"); }
    return { status: res.status, data, headers: res.headers };
  }

  // Back to the login page; `notice` says why, when it was not asked for.
  function loggedOut(notice) {
    csrf = "";
    sessionStorage.removeItem("csrf");
    stopEvents();
    $("nav").hidden = true;
    $("desk").textContent = "";
    page("login");
    show("login-message", notice || "", !!notice);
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
    // The log the server writes now, by the server's own date.
    if (name === "log" && !document.querySelector("#log-form [name=date]").value) showLog();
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
      cell(row, e.code, "code-" + e.code); cell(row, e.cardNo); cell(row, e.reason, "reason");
      body.appendChild(row);
    });
  }

  function drawCounts() {
    const body = document.querySelector("#status-counts tbody");
    body.textContent = "";
    [...counts.keys()].sort().forEach((key) => {
      const [kind, code] = key.split("\n");
      const row = document.createElement("tr");
      cell(row, kind); cell(row, code, "code-" + code); cell(row, counts.get(key));
      body.appendChild(row);
    });
  }

  // Another start of the server: its requests are numbered from 1 again.
  function setStart(id) {
    if (id === start) return;
    start = id;
    recent.length = 0;
    counts.clear();
    countsThrough = 0;
    drawRecent();
    drawCounts();
  }

  function addEvent(e) {
    if (e.seq > countsThrough) {
      countsThrough = e.seq;
      const key = e.kind + "\n" + e.code;
      counts.set(key, (counts.get(key) || 0) + 1);
      drawCounts();
    }
    if (recent.length && recent[recent.length - 1].seq >= e.seq) return;
    recent.push(e);
    while (recent.length > 100) recent.shift();
    drawRecent();
  }

  function liveState(text) { $("live-state").textContent = text; }

  function stopEvents() {
    if (liveRetry) { clearTimeout(liveRetry); liveRetry = null; }
    if (live) { live.abort(); live = null; }
  }

  // One message of the live list: the start, or a request.
  function liveMessage(text) {
    let name = "message";
    let data = "";
    text.split("\n").forEach((line) => {
      if (line.startsWith("event: ")) name = line.slice(7);
      else if (line.startsWith("data: ")) data += line.slice(6);
    });
    if (!data) return;
    try {
      const value = JSON.parse(data);
      if (name === "start") setStart(value.start);
      else if (name === "message") addEvent(value);
    } catch (e) { /* ignore */ }
  }

  // The live list, read as it comes. Its answer says why there is none: a
  // session that has ended goes to the login page, too many lists open are
  // named; a list cut off is opened again.
  async function startEvents() {
    if (live || liveRetry || !csrf || mustChangePassword) return;
    const controller = new AbortController();
    live = controller;
    const opened = Date.now();
    let wait = 3000;
    try {
      const res = await fetch("/api/events", { credentials: "same-origin", signal: controller.signal });
      if (res.status !== 200) {
        let data = {};
        try { data = await res.json(); } catch (e) { data = {}; }
        if (live !== controller) return;
        live = null;
        if (res.status === 401) { loggedOut(sessionEnded); return; }
        if (res.status === 503 && data.error === "too-many-streams") {
          liveState("（打开的实时列表太多：同一时间最多 4 个。请关闭其他控制台页面后再打开“状态”）");
        } else if (res.status !== 403 || data.error !== "change-password") {
          liveState("（没有实时列表：" + (data.message || data.error || res.status) + "）");
        }
        return;
      }
      liveState("（实时）");
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buffer = "";
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        for (let end = buffer.indexOf("\n\n"); end >= 0; end = buffer.indexOf("\n\n")) {
          liveMessage(buffer.slice(0, end));
          buffer = buffer.slice(end + 2);
        }
      }
      // Ended by the server (its session, its stop): at once again, unless
      // it has just begun.
      if (Date.now() - opened > 1000) wait = 0;
    } catch (e) {
      if (controller.signal.aborted) return;
    }
    if (live !== controller) return;
    live = null;
    liveState("（连接中断，正在重连）");
    liveRetry = setTimeout(() => { liveRetry = null; startEvents(); }, wait);
  }

  function bytes(n) { return (n / 1048576).toFixed(0) + " MiB"; }

  async function loadStatus() {
    const r = await api("GET", "/api/status");
    if (r.status !== 200) return;
    const s = r.data;
    $("desk").textContent = s.desk ? "· " + s.desk : "";
    document.title = "QuorvelZunari门锁接口 · " + (s.desk ? s.desk + " · " : "") + "控制台";
    const t = $("status-table");
    t.textContent = "";
    fact(t, "版本", s.version);
    fact(t, "前台", s.desk);
    fact(t, "门锁接口端口", s.doorlockPort);
    fact(t, "控制台端口", s.consolePort);
    // Each line names the library itself ("编码器库: …").
    fact(t, "编码器库", (s.encoder.lines || []).map((l) => l.replace(/^编码器库[:：]\s*/, "")).join(" / ") + (s.encoder.ready ? "（就绪）" : "（未就绪）"));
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
    setStart(s.start);
    counts.clear();
    s.requests.forEach((c) => { counts.set(c.kind + "\n" + c.code, c.count); });
    countsThrough = s.requestsThrough;
    drawCounts();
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

  // Each option's name and one line of help, in the server's words.
  function describe(form, fields) {
    (fields || []).forEach((d) => {
      const input = form.querySelector("[name=" + d.key + "]");
      if (!input) return;
      const label = input.closest("label");
      const name = label.querySelector(".name");
      if (name) name.textContent = d.label + "：";
      let help = label.querySelector(".help");
      if (!help) {
        help = document.createElement("small");
        help.className = "hint help";
        label.appendChild(help);
      }
      help.textContent = d.help;
    });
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
    describe(f, r.data.fields);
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
    describe(f, r.data.fields);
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
    let note = r.data.records.length ? "" : "没有记录。";
    if (!r.data.saveDoorlockRecord) {
      note += "发卡时不保存记录：系统选项 SaveDoorlockRecord（[DoorlockOption]）已关闭。";
    }
    show("records-message", note);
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

  // The day's log, a page at a time, newest first: the entries (an entry's
  // continuation lines begin with a TAB) newest on top; "更早的日志" adds
  // the page before the oldest one shown. The filter looks at the entries
  // shown.
  let logEntries = [];
  let logDate = "";
  let logFrom = 0; // where the oldest page shown begins in the file
  function drawLog() {
    const filter = $("log-filter").value;
    $("log-text").textContent = logEntries
      .filter((e) => !filter || e.some((l) => l.includes(filter)))
      .map((e) => e.join("\n")).join("\n");
    $("log-more").hidden = logFrom <= 0;
  }

  // A page's entries, newest first.
  function pageEntries(text) {
    const entries = [];
    const lines = text.split(/\r?\n/);
    if (lines.length && lines[lines.length - 1] === "") lines.pop();
    lines.forEach((line) => {
      if (line.startsWith("\t") && entries.length) entries[entries.length - 1].push(line);
      else entries.push([line]);
    });
    return entries.reverse();
  }

  // The day's log; without a day, the log the server writes now, whose day
  // the answer gives.
  async function showLog(ev) {
    if (ev) ev.preventDefault();
    const input = document.querySelector("#log-form [name=date]");
    let date = input.value.replace(/-/g, "");
    const r = await api("GET", "/api/log" + (date ? "?date=" + encodeURIComponent(date) : ""));
    if (!date && /^\d{8}$/.test(r.data.date || "")) {
      date = r.data.date;
      input.value = date.slice(0, 4) + "-" + date.slice(4, 6) + "-" + date.slice(6);
    }
    if (r.status !== 200) {
      logEntries = [];
      logFrom = 0;
      drawLog();
      $("log-raw").hidden = true;
      show("log-message", r.status === 404 ? "这一天没有日志" : (r.data.message || r.data.error), true);
      return;
    }
    logDate = date;
    logEntries = pageEntries(r.data.text);
    logFrom = r.data.from;
    show("log-message", logFrom > 0 ? "最新的在最上面；筛选只查已显示的部分，更早的请点页面下方的“更早的日志”。" : "最新的在最上面。");
    drawLog();
    $("log-raw").href = "/api/log?date=" + date + "&format=raw";
    $("log-raw").download = date + ".LOG";
    $("log-raw").hidden = false;
  }

  async function moreLog() {
    if (logFrom <= 0) return;
    const r = await api("GET", "/api/log?date=" + encodeURIComponent(logDate) + "&before=" + logFrom);
    if (r.status !== 200) {
      show("log-message", r.data.message || r.data.error, true);
      return;
    }
    logEntries = logEntries.concat(pageEntries(r.data.text));
    logFrom = r.data.from;
    if (logFrom <= 0) show("log-message", "最新的在最上面；这一天的日志已全部显示。");
    drawLog();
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
    $("log-more").addEventListener("click", moreLog);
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
