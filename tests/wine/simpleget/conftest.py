import pytest

from simpleget_tool import Tool


@pytest.fixture
def simpleget(wine, simpleget_files):
    """simpleget(name, ini lines) -> a Tool: simpleget.exe, hostlink.dll and
    simpleget.ini in <work>/<name>, ready to start in the test's session."""
    return lambda name, ini: Tool(wine, simpleget_files, name, ini)
