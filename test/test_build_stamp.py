"""The build stamp follows the source at every build: a scratch git
repository builds a small program with the tree's stamp step
(cmake/BuildStamp.cmake) and the tree's template
(pkg/version/build_info.cpp.in); after a new commit an incremental build
reports the new revision, branch and date and recompiles only the stamp,
and a build with nothing new recompiles and relinks nothing. The tree's
own build graph runs the step at every build."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

SRC = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
BIN = Path(os.environ.get("KELVANE_BIN", SRC / "build" / "bin"))

PROBE_CMAKE = """\
cmake_minimum_required(VERSION 3.20)
project(stamp_probe VERSION 1.2.3 LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 23)
include({src}/cmake/BuildStamp.cmake)
kelvane_build_stamp(NAME probe_stamp SOURCE_DIR ${{PROJECT_SOURCE_DIR}}
  TEMPLATE {src}/pkg/version/build_info.cpp.in OUTPUT ${{CMAKE_BINARY_DIR}}/build_info.cpp
  VERSION "${{PROJECT_VERSION}}")
add_library(stamp STATIC ${{CMAKE_BINARY_DIR}}/build_info.cpp)
target_include_directories(stamp PUBLIC {src})
add_dependencies(stamp probe_stamp)
add_executable(probe main.cpp)
target_link_libraries(probe stamp)
"""

PROBE_MAIN = """\
#include <cstdio>

#include "pkg/version/version.h"

namespace kelvane::version {
std::string StampedVersionOrDefault(std::string_view stamped) { return std::string(stamped); }
}  // namespace kelvane::version

int main() {
  using namespace kelvane::version;
  std::printf("%s|%s|%s|%s\\n", BuildVersion.c_str(), BuildCommit.c_str(), BuildBranch.c_str(), BuildDate.c_str());
}
"""


class Repo:
    def __init__(self, root):
        self.src = root / "src"
        self.build = root / "build"
        self.src.mkdir()
        self.env = dict(os.environ, HOME=str(root), GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1",
                        GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid", GIT_COMMITTER_NAME="t",
                        GIT_COMMITTER_EMAIL="t@example.invalid", GIT_CEILING_DIRECTORIES=str(root))
        self.env.pop("SOURCE_DATE_EPOCH", None)
        self.git("init", "-q", "-b", "main")

    def git(self, *args, env=None):
        p = subprocess.run(["git", *args], cwd=self.src, env=env or self.env, capture_output=True, text=True,
                           timeout=60)
        assert p.returncode == 0, p.stderr
        return p.stdout.strip()

    def commit(self, name, text, date):
        (self.src / name).write_text(text)
        self.git("add", "-A")
        self.git("commit", "-q", "-m", name, env=dict(self.env, GIT_AUTHOR_DATE=date, GIT_COMMITTER_DATE=date))
        return self.git("rev-parse", "HEAD")

    def configure(self):
        p = subprocess.run(["cmake", "-S", str(self.src), "-B", str(self.build), "-G", "Ninja"], env=self.env,
                           capture_output=True, text=True, timeout=300)
        assert p.returncode == 0, p.stdout + p.stderr

    def make(self, **env):
        p = subprocess.run(["ninja", "-C", str(self.build)], env=dict(self.env, **env), capture_output=True, text=True,
                           timeout=300)
        assert p.returncode == 0, p.stdout + p.stderr
        return p.stdout

    def stamp(self):
        out = subprocess.run([str(self.build / "probe")], capture_output=True, text=True, timeout=60).stdout
        return out.rstrip("\n").split("|")

    def mtime(self, pattern):
        found = list(self.build.glob(pattern))
        assert len(found) == 1, (pattern, found)
        return found[0].stat().st_mtime_ns


pytestmark = pytest.mark.skipif(not shutil.which("ninja") or not shutil.which("git"), reason="needs ninja and git")


def test_incremental_builds_follow_the_commit_and_rebuild_only_the_stamp(tmp_path):
    repo = Repo(tmp_path)
    (repo.src / "CMakeLists.txt").write_text(PROBE_CMAKE.format(src=SRC))
    (repo.src / "main.cpp").write_text(PROBE_MAIN)
    first = repo.commit("notes.txt", "one\n", "2020-01-02T03:04:05Z")
    repo.configure()
    repo.make()
    assert repo.stamp() == ["1.2.3", first[:9], "main", "2020-01-02T03:04:05Z"]

    # Nothing new: the step runs, but neither the stamp nor the program is
    # written again.
    program, main_obj = repo.mtime("probe"), repo.mtime("**/main.cpp.o")
    repo.make()
    assert (repo.mtime("probe"), repo.mtime("**/main.cpp.o")) == (program, main_obj)

    # A new commit on a branch whose name needs escaping, with no change to
    # the program's sources: only the stamp is compiled again, and the
    # program reports the new revision without a new configure.
    repo.git("checkout", "-q", "-b", 'fix/"quoted"')
    second = repo.commit("notes.txt", "two\n", "2021-02-03T04:05:06Z")
    repo.make()
    assert repo.stamp() == ["1.2.3", second[:9], 'fix/"quoted"', "2021-02-03T04:05:06Z"]
    assert repo.mtime("**/main.cpp.o") == main_obj
    assert repo.mtime("probe") != program

    # A detached checkout is on no branch; SOURCE_DATE_EPOCH, when set,
    # gives the date.
    repo.git("checkout", "-q", "--detach")
    repo.make(SOURCE_DATE_EPOCH="86400")
    assert repo.stamp() == ["1.2.3", second[:9], "", "1970-01-02T00:00:00Z"]


def test_a_tree_outside_git_gets_the_configure_time_and_no_revision(tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    template = tmp_path / "t.in"
    template.write_text("@KELVANE_COMMIT@|@KELVANE_BRANCH@|@KELVANE_BUILD_DATE@|@PROJECT_VERSION@\n")
    out = tmp_path / "out.txt"
    env = dict(os.environ, GIT_CEILING_DIRECTORIES=str(tmp_path))
    env.pop("SOURCE_DATE_EPOCH", None)
    for _ in range(2):
        p = subprocess.run(["cmake", f"-DSOURCE_DIR={tree}", f"-DTEMPLATE={template}", f"-DOUTPUT={out}",
                            "-DPROJECT_VERSION=1.2.3", "-DFALLBACK_DATE=2019-05-06T07:08:09Z", "-P",
                            str(SRC / "cmake" / "BuildStampWrite.cmake")], env=env, capture_output=True, text=True,
                           timeout=60)
        assert p.returncode == 0, p.stderr
        assert out.read_text() == "||2019-05-06T07:08:09Z|1.2.3\n"


def test_the_trees_build_runs_the_stamp_step_at_every_build():
    build = BIN.parent
    if not (build / "build.ninja").exists():
        pytest.skip("the tree was not configured with Ninja")

    def ninja_tool(*args):
        p = subprocess.run(["ninja", "-C", str(build), "-t", *args], capture_output=True, text=True, timeout=120)
        assert p.returncode == 0, p.stdout + p.stderr
        return p.stdout

    # The programs are built after the step that writes the tree's stamp.
    step = [line for line in ninja_tool("commands", "bin/agent").splitlines() if "BuildStampWrite.cmake" in line]
    assert len(step) == 1 and any(f"-DSOURCE_DIR={src} " in step[0] for src in {str(SRC), str(SRC.resolve())}), step
    # The step's own output is a name that no file ever takes, so the step
    # is never up to date: it runs at every build.
    query = ninja_tool("query", "pkg/version/build_info.cpp")
    assert "input: CUSTOM_COMMAND" in query, query
    assert not (build / "pkg" / "version" / "CMakeFiles" / "kelvane_version_stamp").exists()


def test_the_agent_reports_a_nine_digit_commit(tmp_path):
    p = subprocess.run(["git", "rev-parse", "--verify", "--quiet", "HEAD"], cwd=SRC, capture_output=True, text=True,
                       timeout=60)
    if p.returncode != 0:
        pytest.skip("the source is not in git")
    env = {k: v for k, v in os.environ.items() if not k.startswith("KEL_")}
    env["KELVANE_SERVICE_ROOT"] = str(tmp_path / "services")
    out = subprocess.run([str(BIN / "agent"), "version"], capture_output=True, text=True, timeout=60, env=env).stdout
    assert re.search(r" - Commit: [0-9a-f]{9} - ", out), out
