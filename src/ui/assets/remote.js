"use strict";

const params = new URLSearchParams(location.search);
const code = (params.get("code") || "").replace(/\s+/g, "");
const pass = (params.get("pass") || "").replace(/\s+/g, "");

function showError(text) {
  const box = document.getElementById("remoteErr");
  box.textContent = text;
  box.classList.toggle("hidden", !text);
}

async function connect() {
  if (!pass) return;
  try {
    const res = await fetch("/api/viewer/connect", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ session_id: code, session_password: pass }),
      keepalive: true,
    });
    if (!res.ok) {
      const text = (await res.text()).trim() || "Ошибка запроса";
      if (!text.includes("уже есть подключение")) showError(text);
    }
  } catch (e) {
    showError("Ошибка запроса");
  }
}

window.addEventListener("pagehide", () => navigator.sendBeacon("/api/viewer/disconnect"));
connect();
