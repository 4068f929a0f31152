// The test writes settings.js beside this file: the native host's name, the
// loopback port of the test's control server and whether to connect on its own.
importScripts("settings.js");

const control = "http://127.0.0.1:" + TEST_SETTINGS.controlPort;
let socket = null;
let latestPort = "";
let connectedPort = "";

// Reports go one after another, so the test sees them in the order they happened.
let reportChain = Promise.resolve();
function report(kind, body) {
  reportChain = reportChain
    .then(() => fetch(control + "/report/" + kind, {method: "POST", body: String(body)}))
    .catch(() => {});
}

function toBase64(buffer) {
  const bytes = new Uint8Array(buffer);
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

function fromBase64(text) {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

function socketClosed() {
  return socket === null || socket.readyState === WebSocket.CLOSED;
}

function connect() {
  if (latestPort === "") {
    report("error", "connect: no port known");
    return;
  }
  const port = latestPort;
  const ws = new WebSocket("wss://localhost:" + port + "/");
  ws.binaryType = "arraybuffer";
  ws.onopen = () => report("open", port);
  ws.onmessage = (event) => {
    if (typeof event.data === "string") {
      report("text", event.data);
    } else {
      report("binary", toBase64(event.data));
    }
  };
  ws.onerror = () => report("error", "websocket error on port " + port);
  ws.onclose = (event) => report("close", event.code);
  socket = ws;
  connectedPort = port;
}

function obey(order) {
  switch (order.op) {
    case "text":
    case "binary":
      if (socket === null || socket.readyState !== WebSocket.OPEN) {
        report("error", order.op + ": socket not open");
      } else {
        socket.send(order.op === "text" ? order.data : fromBase64(order.data));
      }
      break;
    case "close":
      if (socket !== null) {
        socket.close(1000);
      }
      break;
    case "connect":
      if (!socketClosed()) {
        socket.close(1000);
      }
      connect();
      break;
    default:
      report("error", "unknown order " + JSON.stringify(order));
  }
}

async function pollOrders() {
  for (;;) {
    try {
      const answer = await fetch(control + "/next");
      if (answer.status === 200) {
        obey(await answer.json());
      }
    } catch (e) {
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  }
}

const bridge = chrome.runtime.connectNative(TEST_SETTINGS.hostName);
bridge.onMessage.addListener((message) => {
  report("native", JSON.stringify(message));
  if (message.portNumber === undefined || message.portNumber === null || String(message.portNumber) === "") {
    return;
  }
  latestPort = String(message.portNumber);
  if (TEST_SETTINGS.autoConnect && latestPort !== connectedPort && socketClosed()) {
    connect();
  }
});
bridge.onDisconnect.addListener(() => {
  report("error", "native host disconnected: " + (chrome.runtime.lastError ? chrome.runtime.lastError.message : ""));
});
bridge.postMessage({type: 3, version: "1.0", feature: 5, browsertype: 1});
pollOrders();
