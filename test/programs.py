"""The end of the programs a test starts: a stop that does not end the
program in time kills it and fails the test, so that a failed stop never
leaves a program of the suite running (holding its ports and files).

    from programs import stop_program
    code = stop_program(proc, signal.SIGINT, 30, "agent run")   # its exit status
    # past 30 s (times the suite's time factor): killed, then AssertionError

test/conftest.py ends, at the end of the session, every program the tests
started (subprocess.Popen) that is still running, and lists them.
"""

import signal
import subprocess


class ProgramDidNotStop(AssertionError):
    """A program did not end within its stop's time: it was killed."""


def stop_program(proc, sig=signal.SIGTERM, timeout=30, what=None):
    """Sends `sig` to `proc` when it runs, waits up to `timeout` seconds for
    its end and returns its exit status; a program still running then is
    killed (and reaped) and the stop fails with ProgramDidNotStop."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        name = what or (proc.args[0] if isinstance(proc.args, (list, tuple)) else proc.args)
        raise ProgramDidNotStop(f"{name} (pid {proc.pid}) did not end within {timeout} s of "
                                f"{signal.Signals(sig).name}: killed") from None
