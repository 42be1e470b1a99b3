"""The text-format checker the telemetry pages' tests use (prom_text.py):
it takes well-formed pages and names the fault of each malformed one."""

import pytest

from prom_text import problems

GOOD = """# HELP otelcol_receiver_refused_requests Number of requests the receiver refused.
# TYPE otelcol_receiver_refused_requests counter
otelcol_receiver_refused_requests{reason="bad_request"} 2
otelcol_receiver_refused_requests{reason="grpc"} 0
# HELP lat Latency.
# TYPE lat histogram
lat_bucket{op="a",le="0.5"} 1
lat_bucket{op="a",le="+Inf"} 3
lat_sum{op="a"} 4.5
lat_count{op="a"} 3
# HELP q Quantiles.
# TYPE q summary
q{quantile="0.5"} 1e-3
q_sum 2
q_count 7
# HELP up Up.
# TYPE up gauge
up{path="a\\\\b \\"c\\"\\nd"} NaN 1700000000000
# A comment.

plain -Inf
"""


def test_a_well_formed_page_has_no_problems():
    assert problems(GOOD) == []
    assert problems("") == []


@pytest.mark.parametrize("page,fault", [
    # What the OTLP page was: one HELP and TYPE pair per label set.
    ("# HELP r Refused.\n# TYPE r counter\nr{reason=\"a\"} 1\n# HELP r Refused.\n# TYPE r counter\nr{reason=\"b\"} 1\n",
     "second HELP line for r"),
    ("# TYPE r counter\n# TYPE r gauge\nr 1\n", "second TYPE line for r"),
    ("r 1\n# TYPE r counter\n", "TYPE of r after its samples"),
    ("# TYPE a gauge\na{x=\"1\"} 1\n# TYPE b gauge\nb 1\na{x=\"2\"} 1\n", "a again after other families"),
    ("# TYPE a gauge\na 1\na 2\n", "series given twice"),
    ("# TYPE a gauge\na{x=\"1\",x=\"2\"} 1\n", "a label twice"),
    ("# TYPE a gauge\na{x=\"\\t\"} 1\n", "bad escape"),
    ("# TYPE a gauge\na{x=1} 1\n", "has no quoted value"),
    ("# TYPE a gauge\na{x=\"1\n", "does not end"),
    ("# TYPE a gauge\na{x=\"1\"\n", "labels not separated by commas"),
    ("# TYPE a gauge\na 1,5\n", "is not a float"),
    ("# TYPE a gauge\na 1 12.5\n", "is not an integer"),
    ("# TYPE a gauge\n9a 1\n", "no metric name"),
    ("# TYPE a meter\na 1\n", "unknown type 'meter'"),
    ("# TYPE a counter\na -1\n", "counter a is -1.0"),
    ("# TYPE a gauge\na 1", "does not end with a newline"),
    ("# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 3\nh_count 3\n", "is not _count"),
    ("# TYPE h histogram\nh_bucket 1\nh_count 1\n", "bucket of h without le"),
    ("# TYPE h histogram\nh 1\n", "h is no series of the histogram h"),
    ("# TYPE s summary\ns 1\n", "without the quantile label"),
])
def test_each_fault_is_named(page, fault):
    found = problems(page)
    assert any(fault in p for p in found), found
