#!/usr/bin/env python3
"""A scripted remote administration peer for the client's tests.

It listens on a loopback address, prints the port it bound on its first line
of standard output, and records every message it receives, byte for byte, in a
transcript (one JSON object per line: {"conn": N, "msg": TEXT, "params": {n:
hex}} for messages, {"conn": N, "event": "open"|"closed"} for connections).
Messages are framed by their closing "</DATA>", however they arrive.

Its answers come from a script (JSON, --script TEXT or --script @FILE): for
each method a list of actions, used in turn across all connections, the last
one repeating. An action is a word or an object with "do" and options:
  "ok"      AUTH, LOAD: the success text; PING: a short answer; EXEC: the
            parameters echoed back with PARAMETER0 = "result" (default 1)
  "refuse"  the failure text
  "silent"  no answer (the connection stays open)
  "close"   close the connection without answering
Options of an EXEC "ok": "result" (int), "stamp" (text written at the start of
every returned parameter), "omit" (parameter numbers left out), "payload"
({n: text} replacing a parameter's payload text), "size" ({n: m} replacing the
SIZE value), "pad" (filler characters before "</PARAMETERS>"), "raw" (the whole
reply text instead). Options of every answer: "split" (send in that many
pieces, "gap_ms" apart, default 30), "delay_ms", "truncate" (send only that
many bytes, then close).
"""
import argparse
import json
import os
import re
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kscodec  # noqa: E402

SUCCESS = "<DATA><STATUS>SUCCESS</STATUS></DATA>"
FAILURE = "<DATA><STATUS>FAILURE</STATUS></DATA>"
PARAM_RE = re.compile(r"<PARAMETER(\d+) SIZE=(\d+)>([^<]*)</PARAMETER\1>")


class Peer:
    def __init__(self, script, transcript):
        self.script = {k.upper(): list(v) for k, v in script.items()}
        self.transcript = open(transcript, "a", encoding="latin-1") if transcript else None
        self.lock = threading.Lock()
        self.connections = 0

    def record(self, entry):
        if self.transcript:
            with self.lock:
                self.transcript.write(json.dumps(entry) + "\n")
                self.transcript.flush()

    def next_action(self, method):
        with self.lock:
            actions = self.script.get(method) or ["ok"]
            action = actions.pop(0) if len(actions) > 1 else actions[0]
        return action if isinstance(action, dict) else {"do": action}

    def serve(self, conn):
        with self.lock:
            self.connections += 1
            number = self.connections
        self.record({"conn": number, "event": "open"})
        buffer = b""
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                buffer += data
                while b"</DATA>" in buffer:
                    end = buffer.index(b"</DATA>") + len(b"</DATA>")
                    message, buffer = buffer[:end].decode("latin-1"), buffer[end:]
                    if not self.answer(conn, number, message):
                        return
        except OSError:
            pass
        finally:
            self.record({"conn": number, "event": "closed"})
            conn.close()

    def answer(self, conn, number, text):
        """Answers one message; False when the connection was closed."""
        m = re.search(r"<METHOD>(.*?)</METHOD>", text)
        method = m.group(1) if m else ""
        params = {}
        for n, size, payload in PARAM_RE.findall(text):
            try:
                params[n] = kscodec.decode_payload(payload).hex()
            except kscodec.Invalid:
                params[n] = "invalid"
        entry = {"conn": number, "msg": text}
        if params:
            entry["params"] = params
        self.record(entry)
        if method == "QUIT":
            return False
        action = self.next_action(method)
        do = action.get("do", "ok")
        if do == "close":
            return False
        if do == "silent":
            return True
        if do == "refuse":
            reply = FAILURE
        elif method == "EXEC":
            reply = self.exec_reply(action, text)
        elif method == "PING":
            reply = action.get("raw", "<DATA><STATUS>SUCCESS</STATUS></DATA>")
        else:
            reply = action.get("raw", SUCCESS)
        return self.send(conn, reply.encode("latin-1"), action)

    def exec_reply(self, action, text):
        if "raw" in action:
            return action["raw"]
        values = {"0": struct.pack("<i", int(action.get("result", 1)))}
        for n, size, payload in PARAM_RE.findall(text):
            data = bytearray(kscodec.decode_payload(payload))
            stamp = action.get("stamp", "").encode("latin-1")
            data[:len(stamp)] = stamp[:len(data)]
            values[n] = bytes(data)
        omit = {str(n) for n in action.get("omit", [])}
        payloads = {str(k): v for k, v in action.get("payload", {}).items()}
        sizes = {str(k): v for k, v in action.get("size", {}).items()}
        elements = []
        for n, data in values.items():
            if n in omit:
                continue
            payload = payloads.get(n, kscodec.encode_payload(data) if data else "")
            size = sizes.get(n, len(data))
            elements.append("<PARAMETER%s SIZE=%s>%s</PARAMETER%s>" % (n, size, payload, n))
        filler = "x" * int(action.get("pad", 0))
        return ("<DATA><STATUS>SUCCESS</STATUS><PARAMETERS>" + "".join(elements) + filler +
                "</PARAMETERS></DATA>")

    @staticmethod
    def send(conn, reply, action):
        if action.get("delay_ms"):
            time.sleep(action["delay_ms"] / 1000.0)
        truncate = action.get("truncate")
        if truncate is not None:
            conn.sendall(reply[:truncate])
            time.sleep(0.05)
            return False
        pieces = max(1, int(action.get("split", 1)))
        step = max(1, -(-len(reply) // pieces))
        for i in range(0, len(reply), step):
            if i:
                time.sleep(action.get("gap_ms", 30) / 1000.0)
            conn.sendall(reply[i:i + step])
        return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.2")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--script", default="{}")
    parser.add_argument("--transcript")
    args = parser.parse_args()
    script_text = args.script
    if script_text.startswith("@"):
        script_text = open(script_text[1:]).read()
    peer = Peer(json.loads(script_text), args.transcript)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.bind, args.port))
    listener.listen(16)
    # The default action ends the process at once, whichever thread the signal
    # reaches (a Python handler would wait for the main thread, blocked in accept).
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=peer.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
