#!/usr/bin/env python3
"""Writes a corpus of generated CQL statements, one per line, each ending in ";".

Shapes: selects with IN lists and UUIDs, inserts with many values, updates, deletes, batches
(members joined by "; " on the same line) and trailing block comments carrying name=value tags.
Every line starts with a word, so that line-oriented fingerprint tools take every statement.

Usage: gen_cql_corpus.py [--count N] [--seed S] [--out FILE]   (stdout without --out)
"""
import argparse
import random
import sys
import uuid

KEYSPACES = ["shop", "ks", "analytics", "Users_2023"]
TABLES = ["orders", "users", "events_by_day", "sessions", "cart_items", "t1"]
COLUMNS = ["id", "user_id", "name", "email", "created_at", "total", "status", "bucket", "ts"]
APPS = ["checkout", "search", "web01", "Billing-Service", "api"]


def uid(rng):
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


def literal(rng):
    k = rng.randrange(6)
    if k == 0:
        return str(rng.randrange(10**6))
    if k == 1:
        return "'%s'" % "".join(rng.choice("abcdefgh ijk") for _ in range(rng.randrange(1, 20)))
    if k == 2:
        return uid(rng)
    if k == 3:
        return "%d.%d" % (rng.randrange(1000), rng.randrange(100))
    if k == 4:
        return rng.choice(["true", "false", "null"])
    return "0x%x" % rng.getrandbits(32)


def table(rng):
    return "%s.%s" % (rng.choice(KEYSPACES), rng.choice(TABLES))


def comment(rng):
    if rng.random() < 0.5:
        return ""
    tags = " ".join("%s=%s" % (n, v) for n, v in [
        ("app", rng.choice(APPS)), ("user", str(rng.randrange(1000))),
        ("route", "/api/v%d/items" % rng.randrange(3))][: rng.randrange(1, 4)])
    return " /* %s */" % tags


def select(rng):
    cols = ", ".join(rng.sample(COLUMNS, rng.randrange(1, 5)))
    where = "%s = %s" % (rng.choice(COLUMNS), uid(rng))
    if rng.random() < 0.6:
        n = rng.randrange(1, 40)
        where += " AND %s IN (%s)" % (rng.choice(COLUMNS), ", ".join(literal(rng) for _ in range(n)))
    tail = rng.choice(["", " LIMIT %d" % rng.randrange(1, 500), " ALLOW FILTERING"])
    return "SELECT %s FROM %s WHERE %s%s%s" % (cols, table(rng), where, tail, comment(rng))


def insert(rng):
    cols = rng.sample(COLUMNS, rng.randrange(2, len(COLUMNS)))
    vals = ", ".join(literal(rng) for _ in cols)
    ttl = " USING TTL %d" % rng.randrange(86400) if rng.random() < 0.3 else ""
    return "INSERT INTO %s (%s) VALUES (%s)%s%s" % (table(rng), ", ".join(cols), vals, ttl, comment(rng))


def update(rng):
    sets = ", ".join("%s = %s" % (c, literal(rng)) for c in rng.sample(COLUMNS, rng.randrange(1, 4)))
    return "UPDATE %s SET %s WHERE id = %s%s" % (table(rng), sets, uid(rng), comment(rng))


def delete(rng):
    return "DELETE FROM %s WHERE id = %s IF EXISTS%s" % (table(rng), uid(rng), comment(rng))


def batch(rng):
    members = "; ".join(rng.choice([insert, update, delete])(rng) for _ in range(rng.randrange(2, 8)))
    return "BEGIN BATCH %s; APPLY BATCH" % members


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    shapes = [select] * 5 + [insert] * 3 + [update] * 2 + [delete] + [batch]
    out = open(a.out, "w") if a.out else sys.stdout
    for _ in range(a.count):
        out.write(rng.choice(shapes)(rng) + ";\n")
    if a.out:
        out.close()


if __name__ == "__main__":
    main()
