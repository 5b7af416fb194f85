#!/usr/bin/env python3
"""Writes a resource list derived from a module's .qrc, for damaged test modules.

    derive_module.py --qrc Res8.qrc --out broken.qrc [--drop ALIAS]... [--replace ALIAS=FILE]...
"""
import argparse
import os
import re

parser = argparse.ArgumentParser()
parser.add_argument("--qrc", required=True)
parser.add_argument("--out", required=True)
parser.add_argument("--drop", action="append", default=[])
parser.add_argument("--replace", action="append", default=[])
args = parser.parse_args()

base = os.path.dirname(os.path.abspath(args.qrc))
replace = dict(item.split("=", 1) for item in args.replace)
with open(args.qrc, encoding="utf-8") as f:
    entries = re.findall(r'<file alias="([^"]+)">([^<]+)</file>', f.read())
lines = ["<!DOCTYPE RCC>", '<RCC version="1.0">', ' <qresource prefix="/">']
for alias, rel in entries:
    if alias in args.drop:
        continue
    path = os.path.abspath(replace.get(alias, os.path.join(base, rel)))
    lines.append('  <file alias="%s">%s</file>' % (alias, path))
lines += [" </qresource>", "</RCC>", ""]
with open(args.out, "w", encoding="utf-8") as f:
    f.write("\n".join(lines))
