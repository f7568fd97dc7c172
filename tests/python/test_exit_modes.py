"""Two writer processes at once, each ending in its own way (after a sleep, with writes still buffered, by
sys.exit inside its loop): both exit cleanly and every file each wrote before it ended is stored.
tests/sanitizers/exit_stress.py repeats the same pairs many times (under AddressSanitizer with
`make sanitize-python`)."""
import pytest

import exit_scenario as scenario
from conftest import BUILD_DIR


@pytest.mark.parametrize("mode", scenario.MODES)
def test_two_writers_ending_at_once_exit_cleanly_and_store_their_files(devserver, mode):
    results, repo = scenario.run_pair(devserver, BUILD_DIR, mode)
    for name, returncode, stderr in results:
        assert scenario.faults(returncode, stderr) == [], f"{name}:\n{stderr}"
    files = set()  # each process works in a change of its own
    for change in devserver.control.repo(scenario.ORG, repo)["changes"]:
        files |= set(devserver.control.files(scenario.ORG, repo, change=change["change_id"]))
    for name, _, _ in results:
        written = sorted(p for p in files if p.startswith(name + "-"))
        assert written == sorted(f"{name}-{i}.txt" for i in range(scenario.stored_count(mode)))
