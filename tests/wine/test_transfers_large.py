"""1 MiB each way, end to end under Wine against the device emulator: the
download arrives byte for byte with the device file's date, the upload
arrives on the device byte for byte with the PC file's date. 8192 blocks:
the block number wraps 32 times.

    test_transfers_large.py HL_LINK_CLIENT_EXE
"""
import sys

import test_transfers

if __name__ == "__main__":
    sys.exit(test_transfers.run("transfers_large", [1 << 20], [1 << 20], with_sysfile=False))
