// The test writes settings.js beside this file: the web front's port and the
// port of the test's page server, which also takes the reports.
importScripts("settings.js");

function report(kind) {
  fetch("https://localhost:" + TEST_SETTINGS.reportPort + "/report/" + kind, {method: "POST"}).catch(() => {});
}

const socket = new WebSocket("wss://localhost:" + TEST_SETTINGS.webSocketPort + "/");
socket.onopen = () => report("extension-open");
socket.onclose = (event) => report("extension-close-" + event.code);
