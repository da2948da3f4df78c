#!/usr/bin/env python3
"""Loopback stand-ins for Deepgram's /v1/listen and an OpenAI-style /v1/chat/completions, for the
end-to-end run of the Windows build under Wine (scripts/windows-test.sh). Deepgram answers with the
recorded reply the C++ tests use (tests/support/deepgram_fixture.h); the chat answers every prompt
with a short Markdown text. Prints the port it listens on, then serves until killed."""
import json
import pathlib
import re
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

fixture = pathlib.Path(sys.argv[1]).read_text(encoding="utf-8")
DEEPGRAM_REPLY = re.search(r'R"json\((.*?)\)json"', fixture, re.S).group(1).encode("utf-8")
log = open(sys.argv[2], "a", encoding="utf-8") if len(sys.argv) > 2 else sys.stderr


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        print(f"{self.path.split('?')[0]} {self.headers.get('Authorization', '')[:12]} {len(body)} bytes",
              file=log, flush=True)
        if self.path.startswith("/v1/listen") and self.headers.get("Authorization") == "Token dg-standin":
            self.reply(200, DEEPGRAM_REPLY)
        elif self.path.startswith("/v1/chat/completions"):
            text = "## Конспект\n\n- Транскрипция с разметкой спикеров.\n- Пример на практике.\n"
            self.reply(200, json.dumps({
                "id": "chatcmpl-standin", "object": "chat.completion", "model": "standin",
                "choices": [{"index": 0, "finish_reason": "stop",
                             "message": {"role": "assistant", "content": text}}],
                "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}},
                ensure_ascii=False).encode("utf-8"))
        else:
            self.reply(401, b'{"err_code":"INVALID_AUTH","err_msg":"Invalid credentials."}')

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
