def pytest_configure(config):
    config.addinivalue_line("markers", "emulator_args(*args): extra hl-emulator options for the rig fixture")
