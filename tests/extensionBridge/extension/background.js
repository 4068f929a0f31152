// The test writes settings.js beside this file: the native host's name and
// the loopback port of its listener.
importScripts("settings.js");

function report(kind, payload) {
  fetch("http://127.0.0.1:" + TEST_SETTINGS.reportPort + "/" + kind, {
    method: "POST",
    body: typeof payload === "string" ? payload : JSON.stringify(payload),
  }).catch(() => {});
}

const port = chrome.runtime.connectNative(TEST_SETTINGS.hostName);
port.onMessage.addListener((message) => report("message", message));
port.onDisconnect.addListener(() => {
  report("disconnect", chrome.runtime.lastError ? chrome.runtime.lastError.message : "");
});
port.postMessage({type: 3, version: "1.0", feature: 5, browsertype: 1});
report("connected", "");
