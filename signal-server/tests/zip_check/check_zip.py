"""Reads an archive with Python's zipfile and compares it with what the test expected.

argv: the archive, then a JSON file of [name, hex of the bytes, expected year or 0] in archive order.
Prints the first difference and exits 1, or exits 0.
"""
import json
import sys
import zipfile


def main():
    archive, expected_path = sys.argv[1], sys.argv[2]
    with open(expected_path) as f:
        expected = json.load(f)
    with zipfile.ZipFile(archive) as z:
        bad = z.testzip()
        if bad is not None:
            print(f"CRC mismatch in {bad}")
            return 1
        infos = z.infolist()
        names = [i.filename for i in infos]
        want = [e[0] for e in expected]
        if names != want:
            print(f"names {names} != {want}")
            return 1
        for info, (name, data_hex, year) in zip(infos, expected):
            if info.external_attr >> 16 != 0o644:
                print(f"{name}: mode {oct(info.external_attr >> 16)}")
                return 1
            if info.compress_type != zipfile.ZIP_STORED:
                print(f"{name}: method {info.compress_type}")
                return 1
            if year and info.date_time[0] != year:
                print(f"{name}: year {info.date_time[0]} != {year}")
                return 1
            if z.read(info) != bytes.fromhex(data_hex):
                print(f"{name}: bytes differ")
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
