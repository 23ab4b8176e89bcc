"""Checks what the linker made of hostlink.dll, without running it.

    check_dll_image.py HOSTLINK_DLL BITS HOSTLINK_DEF

- the exports are exactly the plain names of the .def file (no @n
  decoration on 32-bit x86, where the functions are __stdcall);
- the data section .MYSEC is shared between processes (IMAGE_SCN_MEM_SHARED),
  writable and initialised, so that the busy flag and the port handle are one
  copy for every process;
- the DLL imports system DLLs only (no MinGW runtime DLLs to ship);
- the image is of the expected machine.
"""
import struct
import sys
from pathlib import Path

IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040
IMAGE_SCN_MEM_SHARED = 0x10000000
IMAGE_SCN_MEM_READ = 0x40000000
IMAGE_SCN_MEM_WRITE = 0x80000000
MACHINES = {32: 0x014C, 64: 0x8664}
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "comctl32.dll", "msvcrt.dll", "gdi32.dll", "advapi32.dll"}


class Image:
    def __init__(self, data: bytes):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        coff = pe + 4
        self.machine, nsections, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, coff)
        opt = coff + 20
        magic = struct.unpack_from("<H", data, opt)[0]
        dirs = opt + (96 if magic == 0x10B else 112)
        self.directories = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(nsections):
            off = opt + opt_size + 40 * i
            name = data[off:off + 8].rstrip(b"\0").decode()
            vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, off + 8)
            flags = struct.unpack_from("<I", data, off + 36)[0]
            self.sections.append((name, vaddr, max(vsize, rawsize), rawptr, flags))

    def offset(self, rva: int) -> int:
        for _, vaddr, size, rawptr, _ in self.sections:
            if vaddr <= rva < vaddr + size:
                return rawptr + rva - vaddr
        raise ValueError(f"RVA {rva:#x} outside every section")

    def cstring(self, rva: int) -> str:
        off = self.offset(rva)
        return self.data[off:self.data.index(b"\0", off)].decode()

    def exports(self) -> list[str]:
        rva, _ = self.directories[0]
        d = self.offset(rva)
        count, names = struct.unpack_from("<I", self.data, d + 24)[0], struct.unpack_from("<I", self.data, d + 32)[0]
        return [self.cstring(struct.unpack_from("<I", self.data, self.offset(names) + 4 * i)[0]) for i in range(count)]

    def imports(self) -> list[str]:
        rva, _ = self.directories[1]
        d = self.offset(rva)
        dlls = []
        while True:
            fields = struct.unpack_from("<IIIII", self.data, d)
            if not any(fields):
                return dlls
            dlls.append(self.cstring(fields[3]))
            d += 20


def main() -> int:
    dll, bits, deffile = Path(sys.argv[1]), int(sys.argv[2]), Path(sys.argv[3])
    image = Image(dll.read_bytes())
    failures = []

    if image.machine != MACHINES[bits]:
        failures.append(f"machine {image.machine:#x}, expected {MACHINES[bits]:#x}")

    lines = deffile.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.strip() == "EXPORTS") + 1
    wanted = sorted(line.split(";")[0].strip() for line in lines[start:] if line.split(";")[0].strip())
    got = sorted(image.exports())
    if got != wanted or len(wanted) != 21:
        failures.append(f"exports {got}, expected the 21 names {wanted}")

    shared = [s for s in image.sections if s[0] == ".MYSEC"]
    need = IMAGE_SCN_MEM_SHARED | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE | IMAGE_SCN_CNT_INITIALIZED_DATA
    if len(shared) != 1:
        failures.append(f"{len(shared)} .MYSEC sections, expected 1")
    elif shared[0][4] & need != need:
        failures.append(f".MYSEC characteristics {shared[0][4]:#010x} lack {need:#010x}")

    foreign = [d for d in image.imports() if d.lower() not in SYSTEM_DLLS]
    if foreign:
        failures.append(f"imports non-system DLLs: {foreign}")

    for f in failures:
        print("FAIL", f)
    print("exports:", " ".join(got))
    print("imports:", " ".join(image.imports()))
    print("sections:", " ".join(f"{n}={fl:#010x}" for n, _, _, _, fl in image.sections))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
