"""An independent WebRTC viewer (aiortc) for the interoperability test.

It offers like our viewer does: a "control" data channel and a receive-only
video transceiver. JSON lines on stdout report what happens; JSON lines on
stdin carry the answer and what to send.

stdout: {"event": "offer", "sdp": ...}, {"event": "open"},
        {"event": "text", "data": ...}, {"event": "binary", "hex": ...},
        {"event": "rtp", "seq", "ts", "marker", "pt", "ssrc", "hex"}
stdin:  {"type": "answer", "sdp": ...}, {"type": "text", "data": ...},
        {"type": "binary", "hex": ...}, {"type": "quit"}
"""
import asyncio
import json
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.rtcrtpreceiver import RTCRtpReceiver


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def capture_rtp(self, packet, arrival_time_ms):
    # Raw packets, before aiortc's own depacketiser and decoder: the payload
    # is ours and need not be VP8.
    emit({
        "event": "rtp",
        "seq": packet.sequence_number,
        "ts": packet.timestamp,
        "marker": bool(packet.marker),
        "pt": packet.payload_type,
        "ssrc": packet.ssrc,
        "hex": packet.payload.hex(),
    })


async def main():
    RTCRtpReceiver._handle_rtp_packet = capture_rtp
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    channel = pc.createDataChannel("control")
    pc.addTransceiver("video", direction="recvonly")

    @channel.on("open")
    def on_open():
        emit({"event": "open"})

    @channel.on("message")
    def on_message(message):
        if isinstance(message, str):
            emit({"event": "text", "data": message})
        else:
            emit({"event": "binary", "hex": message.hex()})

    await pc.setLocalDescription(await pc.createOffer())
    emit({"event": "offer", "sdp": pc.localDescription.sdp})

    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        msg = json.loads(line)
        kind = msg.get("type")
        if kind == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="answer"))
        elif kind == "text":
            channel.send(msg["data"])
        elif kind == "binary":
            channel.send(bytes.fromhex(msg["hex"]))
        elif kind == "quit":
            break
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
