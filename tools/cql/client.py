#!/usr/bin/python3
"""Fixture client: talks to a CQL server (127.0.0.1 unless --host) through the python3-cassandra
driver's own connection class (real framing, compression, authentication, prepared statements,
batches), running one fixed scenario.

Scenarios: full (every kind of request, one at a time or a few at once), badauth (a refused
login), load (prepared INSERT and SELECT executions, --count of them, --concurrency kept in
flight on the one connection, as the driver's concurrent execution sends them).

usage: client.py --port N --protocol {1,2,3,4} --compression {none,lz4,snappy}
                 [--host A] [--user U --password P] [--scenario {full,badauth,load}]
                 [--count N] [--concurrency N]
"""
import argparse
import struct
import sys
import threading

from cassandra import ConsistencyLevel
from cassandra.auth import PlainTextAuthenticator
from cassandra.connection import DefaultEndPoint
from cassandra.io.asyncorereactor import AsyncoreConnection
from cassandra.protocol import (BatchMessage, ExecuteMessage, PrepareMessage, QueryMessage,
                                RegisterMessage)
from cassandra.query import BatchType

ONE = ConsistencyLevel.ONE


def connect(args):
    compression = False if args.compression == "none" else args.compression
    auth = None
    if args.user:
        auth = ({"username": args.user, "password": args.password} if args.protocol == 1
                else PlainTextAuthenticator(args.user, args.password))
    AsyncoreConnection.initialize_reactor()
    return AsyncoreConnection.factory(DefaultEndPoint(args.host, args.port), 10,
                                      protocol_version=args.protocol, compression=compression,
                                      authenticator=auth)


def run(conn, protocol):
    ask = lambda msg: conn.wait_for_response(msg, timeout=10)
    if protocol >= 2:
        ask(RegisterMessage(event_list=["SCHEMA_CHANGE"]))
    ask(QueryMessage("USE fixture_ks", ONE))
    ask(QueryMessage("SELECT k, v FROM kv WHERE k = 1", ONE))
    ask(QueryMessage("INSERT INTO kv (k, v) VALUES (2, 'two')", ConsistencyLevel.LOCAL_ONE))
    # The server answers with an ERROR; keep the connection.
    conn.wait_for_response(QueryMessage("SELECT * FROM bad_table", ONE), timeout=10, fail_on_error=False)
    ask(QueryMessage("/* app=fixture */ SELECT v FROM kv", ONE))
    ask(QueryMessage("CREATE ROLE fixture_role WITH PASSWORD = 'role-secret-1' AND LOGIN = true", ONE))
    prepared = ask(PrepareMessage("SELECT v FROM kv WHERE k = ?"))
    ask(ExecuteMessage(prepared.query_id, [struct.pack(">i", 7)], ONE))
    if protocol >= 2:
        ask(BatchMessage(BatchType.LOGGED, [
            (False, "INSERT INTO kv (k, v) VALUES (3, 'three')", []),
            (True, prepared.query_id, [struct.pack(">i", 8)]),
        ], ONE))
    # Several requests in flight at once, answered in turn.
    conn.wait_for_responses(QueryMessage("SELECT k FROM kv WHERE k = 10", ONE),
                            QueryMessage("SELECT k FROM kv WHERE k = 11", ONE),
                            QueryMessage("UPDATE kv SET v = 'x' WHERE k = 12", ONE), timeout=10)
    ask(QueryMessage("SELECT " + ", ".join("c%d" % i for i in range(400)) + " FROM wide", ONE))


def load(conn, count, concurrency):
    """Executions of two prepared statements, `concurrency` of them in flight at any time."""
    conn.wait_for_response(QueryMessage("USE fixture_ks", ONE), timeout=10)
    insert = conn.wait_for_response(PrepareMessage("INSERT INTO kv (k, v) VALUES (?, ?)"), timeout=10)
    select = conn.wait_for_response(PrepareMessage("SELECT v FROM kv WHERE k = ?"), timeout=10)
    state = {"sent": 0, "done": 0, "failed": 0}
    lock = threading.Lock()
    finished = threading.Event()

    def message(i):
        if i % 2 == 0:
            return ExecuteMessage(insert.query_id, [struct.pack(">i", i), ("value-%d" % i).encode()], ONE)
        return ExecuteMessage(select.query_id, [struct.pack(">i", i)], ONE)

    def send_next():
        with lock:
            if state["sent"] >= count:
                return
            i = state["sent"]
            state["sent"] += 1
        with conn.lock:
            request_id = conn.get_request_id()
            conn.in_flight += 1
        conn.send_msg(message(i), request_id, answered)

    def answered(response):
        with conn.lock:
            conn.in_flight -= 1
        with lock:
            state["done"] += 1
            if isinstance(response, Exception):
                state["failed"] += 1
            last = state["done"] >= count
        if last:
            finished.set()
        else:
            send_next()

    for _ in range(min(concurrency, count)):
        send_next()
    if not finished.wait(60):
        raise SystemExit("load: %d of %d answered" % (state["done"], count))
    print("load: %d executions, %d failed" % (state["done"], state["failed"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--protocol", type=int, required=True)
    ap.add_argument("--compression", default="none")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--scenario", default="full")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--concurrency", type=int, default=64)
    args = ap.parse_args()
    try:
        conn = connect(args)
    except Exception as e:  # a refused login ends the badauth scenario
        if args.scenario == "badauth":
            print("login refused:", type(e).__name__)
            return 0
        raise
    try:
        if args.scenario == "full":
            run(conn, args.protocol)
        elif args.scenario == "load":
            load(conn, args.count, args.concurrency)
    finally:
        conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
