#!/usr/bin/python3
"""Fixture client: talks to a CQL server on 127.0.0.1 through the python3-cassandra driver's
own connection class (real framing, compression, authentication, prepared statements, batches),
running one fixed scenario.

usage: client.py --port N --protocol {1,2,3,4} --compression {none,lz4,snappy}
                 [--user U --password P] [--scenario {full,badauth}]
"""
import argparse
import struct
import sys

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
    return AsyncoreConnection.factory(DefaultEndPoint("127.0.0.1", args.port), 10,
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--protocol", type=int, required=True)
    ap.add_argument("--compression", default="none")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--scenario", default="full")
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
    finally:
        conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
