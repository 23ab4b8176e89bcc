"""A quick look at a device where the C command line is not installed.

    python -m hostlink --port /dev/ttyUSB0 ls [-l] [PATH]
    python -m hostlink --port /dev/ttyUSB0 get DEVICE-FILE [LOCAL-FILE]
    python -m hostlink --port /dev/ttyUSB0 put LOCAL-FILE [DEVICE-PATH]
    python -m hostlink --emulator ls -l

Installed, the same is the console script ``hostlink-py`` (``hostlink`` is the C command line). The port
may come from HOSTLINK_PORT; the port "emulator" (or --emulator) is the command line's built-in emulator,
with its files; targets are named as the command line names them; the exit codes are the command line's.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Optional, Sequence

from . import _emulator, errors, values
from ._native import LibraryNotFoundError
from ._version import __version__
from .link import Link
from .values import Attributes, Entry

PROGRAM = "hostlink-py"

EXIT_OK = 0
EXIT_DEVICE = 1
EXIT_USAGE = 2
EXIT_LINK = 3
EXIT_TIMED_OUT = 4
EXIT_BUSY = 5
EXIT_LOCAL_FILE = 6
EXIT_CANCELLED = 130

_LETTERS = ((Attributes.READ_ONLY, "R"), (Attributes.HIDDEN, "H"), (Attributes.SYSTEM, "S"),
            (Attributes.DIRECTORY, "D"), (Attributes.ARCHIVE, "A"))


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROGRAM, description="Files of the handheld device over its serial link.")
    parser.add_argument("--version", action="version", version=f"{PROGRAM} {__version__}")
    parser.add_argument("--port", default=os.environ.get("HOSTLINK_PORT"),
                        help="the serial device, or 'emulator' (default: HOSTLINK_PORT)")
    parser.add_argument("--emulator", action="store_true",
                        help="the command line's built-in device emulator (sample files, nothing to plug in)")
    parser.add_argument("--speed", type=int, default=values.DEFAULT_SPEED, help="baud rate (default 19200)")
    parser.add_argument("--timeout", type=float, default=None,
                        help="seconds the device may stay silent (default: the protocol's limits)")
    commands = parser.add_subparsers(dest="command", required=True)
    ls = commands.add_parser("ls", help="list a folder, a file or a pattern")
    ls.add_argument("-l", dest="long", action="store_true", help="attributes, size, date and time")
    ls.add_argument("path", nargs="?", default="/")
    get = commands.add_parser("get", help="copy a device file here")
    get.add_argument("device_file")
    get.add_argument("local_file", nargs="?")
    put = commands.add_parser("put", help="copy a file to the device")
    put.add_argument("local_file")
    put.add_argument("device_path", nargs="?")
    return parser


def _long_line(entry: Entry, size_width: int) -> str:
    letters = "".join(letter if entry.attributes & bit else "-" for bit, letter in _LETTERS)
    size = "<DIR>" if entry.is_dir() else str(entry.size)
    when = entry.datetime.strftime("%Y-%m-%d %H:%M:%S") if entry.datetime else "----------  --:--:--"
    return f"{letters}  {size:>{size_width}}  {when}  {entry.name}"


def _list(dev: Link, path: str, long: bool) -> None:
    entries = list(dev.scandir(path))
    if not long:
        for entry in entries:
            print(entry.name)
        return
    width = max([5] + [len(str(e.size)) for e in entries])
    for entry in entries:
        print(_long_line(entry, width))


def _device_basename(path: str) -> str:
    return path.replace("\\", "/").rstrip("/").rsplit("/", 1)[-1]


def _get(dev: Link, device_file: str, local_file: Optional[str]) -> None:
    """To its own name here, or at local_file; an existing folder there takes it under its name (as cp)."""
    name = _device_basename(device_file)
    target = local_file or name
    if os.path.isdir(target):
        target = os.path.join(target, name)
    dev.download(device_file, target)


def _names_a_folder(typed: str) -> bool:
    """By its form alone: it ends with a separator, or is the root."""
    return typed.endswith(("/", "\\"))


def _put(dev: Link, local_file: str, device_path: Optional[str]) -> None:
    """As the command line: into a device folder the target names (by a trailing separator, made when
    missing, or by being one on the device), under the file's own name; else to the target itself."""
    if device_path is None:
        dev.upload(local_file)
        return
    name = os.path.basename(local_file.rstrip(os.sep))
    folder = device_path.rstrip("/\\")
    if _names_a_folder(device_path):
        if folder:  # not the root
            _ensure_folder(dev, device_path, folder)
    else:
        try:
            if not dev.stat(device_path).is_dir():
                dev.upload(local_file, device_path)
                return
        except FileNotFoundError:
            dev.upload(local_file, device_path)
            return
    dev.upload(local_file, f"{folder}/{name}")


def _ensure_folder(dev: Link, typed: str, folder: str) -> None:
    try:
        if not dev.stat(folder).is_dir():
            raise ValueError(f"'{typed}' is a file on the device")
    except FileNotFoundError:
        dev.mkdir(folder)


def _link(args: argparse.Namespace) -> Link:
    if args.emulator or _emulator.is_emulator_port(args.port):
        folder = _emulator.command_line_folder()
        if folder is None:
            raise ValueError("set XDG_STATE_HOME or HOME for the emulator's files")
        return Link.emulator(folder, args.speed, args.timeout)
    return Link(args.port, args.speed, args.timeout)


def _exit_code(error: OSError) -> int:
    if isinstance(error, LibraryNotFoundError):
        return EXIT_LINK  # no link can be made without it
    if isinstance(error, errors.DeviceError):
        return EXIT_DEVICE
    if isinstance(error, errors.TimedOutError):
        return EXIT_TIMED_OUT
    if isinstance(error, errors.LinkBusyError):
        return EXIT_BUSY
    if isinstance(error, errors.LinkCancelledError):
        return EXIT_CANCELLED
    if isinstance(error, errors.LinkError):
        return EXIT_LOCAL_FILE if error.code == errors.E_PC else EXIT_LINK
    return EXIT_LOCAL_FILE  # a file of this computer, found before anything was sent


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    if not args.port and not args.emulator:
        print(f"{PROGRAM}: no port: give --port or set HOSTLINK_PORT (or try --emulator)", file=sys.stderr)
        return EXIT_USAGE
    try:
        with _link(args) as dev:
            if args.command == "ls":
                _list(dev, args.path, args.long)
            elif args.command == "get":
                _get(dev, args.device_file, args.local_file)
            else:
                _put(dev, args.local_file, args.device_path)
            sys.stdout.flush()  # while a reader that went can still be told from a failure
    except BrokenPipeError:
        # The reader stopped early (ls | head): what it read is right, and the C command line is quiet too.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_OK
    except (TypeError, ValueError) as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return EXIT_USAGE
    except OSError as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return _exit_code(e)
    except KeyboardInterrupt:
        return EXIT_CANCELLED
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
