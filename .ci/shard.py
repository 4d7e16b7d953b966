"""pytest plugin: this session runs one part of the suite.

KESTRUNE_SHARD=I/N keeps every Nth collected test, from the Ith on (counting
from 0), and deselects the others; N sessions with I from 0 to N-1 run every
test once between them. .ci/sanitizers.sh runs its parts this way.
"""
import os


def pytest_collection_modifyitems(config, items):
    part, parts = (int(n) for n in os.environ["KESTRUNE_SHARD"].split("/"))
    kept = [item for k, item in enumerate(items) if k % parts == part]
    dropped = [item for k, item in enumerate(items) if k % parts != part]
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept


def pytest_report_header(config):
    return f"part {os.environ['KESTRUNE_SHARD']} of the suite (.ci/shard.py)"
