#!/usr/bin/python3
"""A Central stand-in written with pyzmq, for tests that need a hostile or a
broken Central: it publishes whatever bytes it is told to and reports
everything the service pushes.

  central_standin.py --pub PORT --pull PORT [--secret-key Z85]

stdin, one command a line:
  send PATH      publish the file's bytes under the topic "services"
  sendhex HEX    publish these bytes under the topic "services"
  quit
stdout: "ready" once bound, then "recv HEX" for every message pushed to it.
"""
import argparse
import os
import sys
import threading

import zmq


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pub", type=int, required=True)
    parser.add_argument("--pull", type=int, required=True)
    parser.add_argument("--secret-key")
    args = parser.parse_args()

    context = zmq.Context()
    pub = context.socket(zmq.PUB)
    pull = context.socket(zmq.PULL)
    for socket in (pub, pull):
        socket.linger = 0
        if args.secret_key:
            socket.curve_server = True
            socket.curve_secretkey = args.secret_key.encode()
    pub.sndhwm = 0
    pub.bind("tcp://127.0.0.1:%d" % args.pub)
    pull.bind("tcp://127.0.0.1:%d" % args.pull)
    out_lock = threading.Lock()

    def say(line):
        with out_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def collect():
        while True:
            try:
                payload = pull.recv()
            except zmq.ContextTerminated:
                return
            say("recv " + payload.hex())

    threading.Thread(target=collect, daemon=True).start()
    say("ready")
    for line in sys.stdin:
        command, _, argument = line.strip().partition(" ")
        if command == "send":
            with open(argument, "rb") as f:
                pub.send_multipart([b"services", f.read()])
        elif command == "sendhex":
            pub.send_multipart([b"services", bytes.fromhex(argument)])
        elif command == "quit":
            break
    # The collector may sit in recv(): leave without waiting for it.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
