"use strict";

async function refresh() {
  try {
    const res = await fetch("/api/state", { cache: "no-store" });
    if (!res.ok) return;
    const st = await res.json();
    document.getElementById("hostId").textContent = st.host.session_id || "—";
    document.getElementById("hostPass").textContent = st.host.connect_password || "—";
    document.getElementById("hostStatus").textContent = st.host.last_error || "";
  } catch (e) {
    // The process may have stopped; keep the last rendering.
  }
}

refresh();
setInterval(refresh, 700);
