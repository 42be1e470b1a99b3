import sqlite3
import ssl
import sys

from kelvane_checks.base import AgentCheck


class BarImportsCheck(AgentCheck):
    def check(self, instance):
        ssl.create_default_context()
        conn = sqlite3.connect(":memory:")
        conn.execute("select 1").fetchone()
        conn.close()
        if not sys.prefix == "/usr":
            raise ValueError("prefix is %s" % sys.prefix)
