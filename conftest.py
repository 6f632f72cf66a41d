"""Shared by every Python test suite of the repository."""
import pytest


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # A passed phase's captured output is never shown (no -rP), yet each report carries it to the
    # controller, which keeps every report to the end: the servers' logs of a full run grew it past
    # a gigabyte. A failed phase's report keeps all that its test printed, from its setup on.
    outcome = yield
    report = outcome.get_result()
    if report.passed:
        report.sections = []
