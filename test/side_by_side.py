"""Slow cases of one test file run side by side, each still its own test.

Cases that spend their time waiting on the programs they start (a flush, a
check interval, a lease) rather than on the CPU run at once in a thread
pool, so a file costs about its longest case instead of their sum:

    side = SideBySide("docker_engine", workers=4)

    @side.case
    def test_one(tmp_path, docker_engine):
        ...

    @pytest.mark.parametrize("mode", ["a", "b"])
    @side.case
    def test_two(tmp_path, docker_engine, mode):
        ...

The first case that pytest reaches starts every selected case of the group
(one that its skip marks skip starts none); each test then waits for its
own case and passes, fails or skips as its case did, with the case's own
traceback. A case gets its own `tmp_path`, the group's shared fixtures
(which must be module- or session-scoped, so they outlive every case) by
name, and its parameters. A case cleans up after itself (distinct
container names, ports, folders): a shared fixture sees the others'
leftovers only until they end. The module's teardown waits for every case
it started, whatever was selected or stopped first.
"""

import concurrent.futures
import functools
import inspect
import re
import threading

import pytest
from _pytest.skipping import evaluate_skip_marks


class SideBySide:
    def __init__(self, *shared, workers=4):
        self.shared = shared
        self.workers = workers
        self.futures = None
        self.lock = threading.Lock()

    def case(self, fn):
        """Registers fn as a case and returns its test: it takes the case's
        parameters (not tmp_path nor the shared fixtures) and `request`."""
        named = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
        own = [p for p in inspect.signature(fn).parameters.values()
               if p.kind in named and p.name != "tmp_path" and p.name not in self.shared]

        @functools.wraps(fn)
        def test(request, **_params):
            self._start(request)
            future = self.futures[request.node.nodeid]
            future.result()

        del test.__wrapped__  # pytest reads the signature below, not fn's
        test.__signature__ = inspect.Signature([inspect.Parameter("request", inspect.Parameter.KEYWORD_ONLY),
                                                *[p.replace(kind=inspect.Parameter.KEYWORD_ONLY) for p in own]])
        test.side_by_side_case = (self, fn)
        return test

    def _start(self, request):
        with self.lock:
            if self.futures is not None:
                return
            shared = {name: request.getfixturevalue(name) for name in self.shared}
            factory = request.getfixturevalue("tmp_path_factory")
            items = [item for item in request.session.items
                     if getattr(getattr(item, "function", None), "side_by_side_case", (None,))[0] is self
                     and not evaluate_skip_marks(item)]
            pool = concurrent.futures.ThreadPoolExecutor(max_workers=self.workers, thread_name_prefix="case")
            self.futures = {}
            for item in items:
                fn = item.function.side_by_side_case[1]
                params = item.callspec.params if hasattr(item, "callspec") else {}
                wanted = inspect.signature(fn).parameters
                kwargs = {k: v for k, v in {**shared, **params}.items() if k in wanted}
                if "tmp_path" in wanted:
                    kwargs["tmp_path"] = factory.mktemp(re.sub(r"[\W]", "_", item.name)[:30], numbered=True)
                self.futures[item.nodeid] = pool.submit(fn, **kwargs)
            pool.shutdown(wait=False)
            # Module teardown (which runs before that of the module's own
            # fixtures, set up above) waits for every case started here.
            module = request.node.getparent(pytest.Module)
            module.addfinalizer(lambda: concurrent.futures.wait(list(self.futures.values())))
