#!/usr/bin/env bash
# Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/) and dictionaries (fuzz/dict/):
# small packages and texts that reach the decoders' corners, made here rather than collected so
# that every seed says what it is for. The output is committed; rerun after changing this script.
#
# The corpora also hold committed seeds made elsewhere (inputs a fuzzer found, named by their
# hash); those are left alone. Only the files this script makes are written, and only when their
# bytes changed, so a rerun without changes leaves the tree as it was. fuzz/generated-files.txt
# lists them: a file listed there that the script no longer makes is one of its own stale seeds
# and is removed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
record="$root/fuzz/generated-files.txt"
tool="$(mktemp -d)"
trap 'rm -rf "$tool"' EXIT
# Everything is made here first, then copied into place.
stage="$tool/out"
mkdir -p "$stage/corpus" "$stage/dict"

python3 - "$stage" <<'PY'
import bz2
import os
import struct
import subprocess
import sys
import tempfile
import zlib

out = sys.argv[1]


def put(target, name, data):
    folder = os.path.join(out, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- zip packages, written field by field so that broken ones can be made on purpose ----

DOS_TIME = (12 << 11) | (30 << 5) | (15 // 2)          # 12:30:14
DOS_DATE = ((2024 - 1980) << 9) | (5 << 5) | 17         # 2024-05-17


class Entry:
    def __init__(self, name, data=b"", method=8, unix_mode=0o100644, dos_attr=None, crc=None,
                 flags=0, zip64=False, descriptor=False, extra=b""):
        self.name = name.encode("utf-8") if isinstance(name, str) else name
        self.data = data if isinstance(data, bytes) else data.encode("utf-8")
        self.method = method
        self.unix_mode = unix_mode
        self.dos_attr = dos_attr      # set: made on MS-DOS with these attributes
        self.crc = crc
        self.flags = flags | (0x08 if descriptor else 0)
        self.zip64 = zip64
        self.descriptor = descriptor
        self.extra = extra


def compress(entry):
    if entry.method == 8:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        return c.compress(entry.data) + c.flush()
    return entry.data


def build(entries, prefix=b"", suffix=b"", zip64_end=False, comment=b""):
    body = bytearray(prefix)
    central = bytearray()
    for e in entries:
        packed = compress(e)
        crc = e.crc if e.crc is not None else zlib.crc32(e.data) & 0xFFFFFFFF
        offset = len(body)
        if e.zip64:
            local_extra = struct.pack("<HHQQ", 1, 16, len(e.data), len(packed))
            sizes = (0xFFFFFFFF, 0xFFFFFFFF)
            version = 45
        else:
            local_extra = b""
            sizes = (len(packed), len(e.data))
            version = 20
        local_extra += e.extra
        lcrc, lsizes = (0, (0, 0)) if e.descriptor and not e.zip64 else (crc, sizes)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, version, e.flags, e.method, DOS_TIME, DOS_DATE,
                            lcrc, lsizes[0], lsizes[1], len(e.name), len(local_extra))
        body += e.name + local_extra + packed
        if e.descriptor:
            if e.zip64:
                body += struct.pack("<IIQQ", 0x08074B50, crc, len(packed), len(e.data))
            else:
                body += struct.pack("<IIII", 0x08074B50, crc, len(packed), len(e.data))
        if e.dos_attr is not None:
            made_by, attributes = (0 << 8) | 20, e.dos_attr
        else:
            made_by, attributes = (3 << 8) | 20, (e.unix_mode << 16) & 0xFFFFFFFF
        if e.zip64:
            central_extra = struct.pack("<HHQQQ", 1, 24, len(e.data), len(packed), offset)
            csizes, coffset = (0xFFFFFFFF, 0xFFFFFFFF), 0xFFFFFFFF
        else:
            central_extra, csizes, coffset = b"", (len(packed), len(e.data)), offset
        central_extra += e.extra
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, version, e.flags, e.method, DOS_TIME,
                               DOS_DATE, crc, csizes[0], csizes[1], len(e.name), len(central_extra), 0, 0, 0,
                               attributes, coffset)
        central += e.name + central_extra
    cd_offset = len(body)
    body += central
    count = len(entries)
    if zip64_end:
        end64 = len(body)
        body += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(central), cd_offset)
        body += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
        body += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, len(comment))
    else:
        body += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), cd_offset, len(comment))
    body += comment + suffix
    return bytes(body)


text = b"LxUpdater package content, partly repetitive. " * 20 + bytes(range(256))

put("unzip", "stored_single", build([Entry("app.dll", text, method=0)]))
put("unzip", "deflate_single", build([Entry("app.dll", text)]))
put("unzip", "folder_then_file", build([Entry("plugins/", b"", method=0, unix_mode=0o40755),
                                        Entry("plugins/a.dll", text)]))
put("unzip", "file_without_folder", build([Entry("plugins/a.dll", text)]))
put("unzip", "empty_archive", build([]))
put("unzip", "empty_file", build([Entry("empty.txt", b"", method=0)]))
put("unzip", "traversal_one_level", build([Entry("ok.dll", b"ok"), Entry("../x.dll", b"evil")]))
put("unzip", "traversal_inner", build([Entry("a/../../x.dll", b"evil")]))
put("unzip", "traversal_deep", build([Entry("../" * 16 + "tmp/lxu-fuzz-escape.dll", b"evil")]))
put("unzip", "traversal_folder", build([Entry("../../escape/", b"", method=0, unix_mode=0o40755)]))
put("unzip", "absolute_name", build([Entry("/tmp/lxu-fuzz-absolute.dll", b"evil")]))
put("unzip", "dot_names", build([Entry("./", b"", method=0, unix_mode=0o40755), Entry("./a/./b/../c.dll", b"c"),
                                 Entry(".", b"dot"), Entry("", b"empty name")]))
put("unzip", "backslash_names", build([Entry("..\\..\\evil.dll", b"evil"), Entry("dir\\file.dll", b"file"),
                                       Entry("C:\\Windows\\evil.dll", b"evil")]))
put("unzip", "symlink_entry", build([Entry("link", b"/etc/passwd", method=0, unix_mode=0o120777),
                                     Entry("dirlink", b"../../..", method=0, unix_mode=0o120755)]))
put("unzip", "special_modes", build([Entry("setuid", b"x", unix_mode=0o104755), Entry("sticky", b"x", unix_mode=0o101777),
                                     Entry("no_bits", b"x", unix_mode=0o100000),
                                     Entry("fifo", b"x", unix_mode=0o010644),
                                     Entry("device", b"x", unix_mode=0o060644)]))
put("unzip", "dos_read_only", build([Entry("readonly.dll", b"ro", dos_attr=0x01),
                                     Entry("archive.dll", b"rw", dos_attr=0x20),
                                     Entry("dosdir/", b"", method=0, dos_attr=0x10)]))
put("unzip", "bad_crc_stored", build([Entry("bad.dll", text, method=0, crc=0x12345678)]))
put("unzip", "bad_crc_deflate", build([Entry("good.dll", b"good"), Entry("bad.dll", text, crc=0)]))
put("unzip", "unsupported_method", build([Entry("odd.dll", text, method=99)]))
put("unzip", "encrypted_flag", build([Entry("secret.dll", text, method=0, flags=0x01)]))
put("unzip", "data_descriptor", build([Entry("streamed.dll", text, descriptor=True)]))
put("unzip", "zip64_entry", build([Entry("big.dll", text, zip64=True)]))
put("unzip", "zip64_end_record", build([Entry("a.dll", text, zip64=True), Entry("b.dll", b"b", method=0)],
                                       zip64_end=True))
put("unzip", "zip64_descriptor", build([Entry("s.dll", text, zip64=True, descriptor=True)], zip64_end=True))
put("unzip", "trailing_junk", build([Entry("app.dll", text)], suffix=b"\x00JUNK" * 8))
put("unzip", "leading_junk", build([Entry("app.dll", text)], prefix=b"#!/bin/sh\nexit 0\n" + b"\x00" * 32))
put("unzip", "with_comment", build([Entry("app.dll", b"x")], comment=b"package comment"))
put("unzip", "duplicate_names", build([Entry("same.dll", b"first"), Entry("same.dll", b"second", method=0)]))
put("unzip", "file_then_folder_same_name", build([Entry("x", b"file"), Entry("x.temp/", b"", method=0,
                                                                             unix_mode=0o40755)]))
put("unzip", "unix_timestamp_extra", build([Entry("t.dll", b"t", extra=struct.pack("<HHBI", 0x5455, 5, 1, 0))]))
put("unzip", "truncated", build([Entry("app.dll", text)])[:-30])
put("unzip", "non_utf8_name", build([Entry(b"caf\xe9\xff.dll", b"x")]))
deep_names = [Entry("/".join(["d"] * depth) + "/", b"", method=0, unix_mode=0o40755) for depth in range(1, 5)]
put("unzip", "nested_folders", build(deep_names + [Entry("d/d/d/d/leaf.dll", b"leaf")]))
# Names only Windows reads as leaving the folder or as another name in it; its build refuses them.
put("unzip", "windows_backslash_climb", build([Entry("ok.dll", b"ok"), Entry("..\\x", b"evil")]))
put("unzip", "windows_drive_relative", build([Entry("C:x", b"evil"), Entry("c:", b"evil")]))
put("unzip", "windows_device_name", build([Entry("nul.txt", b"x"),
                                           Entry("bin/", b"", method=0, unix_mode=0o40755),
                                           Entry("bin/Con.log", b"x")]))
put("unzip", "windows_stream", build([Entry("a:stream", b"x"), Entry("file::$DATA", b"x")]))
put("unzip", "windows_trailing_dot", build([Entry("name.", b"x"), Entry("name ", b"x")]))
put("unzip", "windows_device_path", build([Entry("\\\\?\\C:\\x", b"evil"),
                                           Entry("\\\\.\\COM1", b"x")]))

# ---- the manifest ----

entry = ('{"name":"app.dll","path":"1.2.0.5/bin","md5":"0123456789abcdef0123456789abcdef",'
         '"zipname":"app.dll.zip","zipurl":"http://127.0.0.1:8080/p/app.dll.zip","zipsize":1234,'
         '"zipmd5":"fedcba9876543210fedcba9876543210"}')
manifest = '{"productname":"LxClient","version":"1.2.0.5","minversion":"1.0.0.0","forceupdate":0,"files":[%s]}'
put("manifest", "typical", manifest % (entry + "," + entry.replace("app.dll", "lib/x.so")))
put("manifest", "no_files", '{"productname":"LxClient","version":"1.2.0.5","files":[]}')
put("manifest", "byte_order_mark", b"\xef\xbb\xbf" + (manifest % entry).encode())
put("manifest", "two_byte_order_marks", b"\xef\xbb\xbf\xef\xbb\xbf" + (manifest % entry).encode())
put("manifest", "nulls", '{"productname":null,"version":null,"forceupdate":null,"files":[null,'
    '{"name":null,"zipsize":null}]}')
put("manifest", "files_null", '{"version":"1.2.0.5","files":null}')
put("manifest", "big_ints", '{"forceupdate":9223372036854775807,"files":[{"zipsize":-9223372036854775808},'
    '{"zipsize":18446744073709551615}]}')
put("manifest", "too_big_int", '{"files":[{"zipsize":9223372036854775808}]}')
put("manifest", "float_int", '{"forceupdate":1.0,"files":[{"zipsize":1e3}]}')
put("manifest", "wrong_types", '{"version":1205,"files":{"name":"x"}}')
put("manifest", "string_number", '{"forceupdate":"1"}')
put("manifest", "key_case", '{"ProductName":"a","VERSION":"1.2.0.5","Files":[{"Name":"x","ZIPSIZE":5}],'
    '"version":"exact"}')
put("manifest", "unknown_keys", '{"extra":{"deep":[1,2,{"x":null}]},"version":"1.2.0.5"}')
put("manifest", "duplicate_keys", '{"version":"1","version":"2"}')
put("manifest", "trailing_data", (manifest % entry) + " {}")
put("manifest", "trailing_nul", (manifest % entry) + "\x00")
put("manifest", "escapes", '{"productname":"\\u00e9\\ud83d\\ude00\\u0000\\"\\\\\\/\\b\\f\\n\\r\\t<&>",'
    '"version":"\\ud800"}')
put("manifest", "not_object", '["productname","LxClient"]')
put("manifest", "deep_nesting", '{"x":' + "[" * 200 + "]" * 200 + "}")
put("manifest", "whitespace", ' \t\r\n{ "version" : "1.2.0.5" }\n ')
put("manifest", "empty", "")

# ---- the stored plan (replace.json) ----

record = ('{"OriginPath":"/opt/app/1.2.0.5/bin/app.dll.temp","DestinationPath":"/opt/app/current/bin/app.dll",'
          '"Operate":0,"FileHash":"0123456789abcdef0123456789abcdef","TryCount":0}')
plan = '{"UpdateVersion":"1.2.0.5","FileCommandQueue":[%s]}'
put("plan", "typical", plan % (record + "," + record.replace('"Operate":0', '"Operate":1')))
put("plan", "empty_queue", '{"UpdateVersion":"1.2.0.5","FileCommandQueue":[]}')
put("plan", "byte_order_mark", b"\xef\xbb\xbf" + (plan % record).encode())
put("plan", "nulls", '{"UpdateVersion":null,"FileCommandQueue":[{"OriginPath":null,"Operate":null}]}')
put("plan", "odd_operate", plan % record.replace('"Operate":0', '"Operate":-9223372036854775808'))
put("plan", "big_try_count", plan % record.replace('"TryCount":0', '"TryCount":18446744073709551616'))
put("plan", "key_case", '{"updateversion":"1","filecommandqueue":[{"originpath":"a","OPERATE":1}]}')
put("plan", "wrong_types", '{"UpdateVersion":["1"],"FileCommandQueue":"x"}')
put("plan", "backslash_paths", plan % record.replace("/", "\\\\"))
put("plan", "trailing_data", (plan % record) + "]")
put("plan", "truncated", (plan % record)[:-7])

# ---- the host's socket replies ----

put("host_reply", "version", '{"version":"1.2.0.5"}')
put("host_reply", "version_case", '{"Version":"1.2.0.5","VERSION":"x"}')
put("host_reply", "option_now", '{"option":0}')
put("host_reply", "option_skip", ' {"option":1}\n')
put("host_reply", "option_odd", '{"option":2147483648}')
put("host_reply", "option_string", '{"option":"1"}')
put("host_reply", "empty_object", "{}")
put("host_reply", "byte_order_mark", b"\xef\xbb\xbf{\"version\":\"1.2.0.5\"}")
put("host_reply", "trailing_nul", b'{"version":"1.2.0.5"}\x00')
put("host_reply", "two_objects", '{"option":1}{"option":0}')
put("host_reply", "null_values", '{"version":null,"option":null}')
put("host_reply", "long", '{"version":"' + "9" * 1100 + '"}')
put("host_reply", "not_json", "OK\r\n")

# ---- command lines, one argument per line ----

put("options", "typical", "-product\nLxClient\n-url\nhttp://127.0.0.1:8080/update\n-save-count\n3\n-startup\n1\n"
    "-ipc-protocol\n1\n-ipc-contract\n/tmp/host.sock\n-mac\n00:11:22:33:44:55\n")
put("options", "equals_form", "-save-count=0x10\n-handle=1\n-app-store=0b1\n-ipc-protocol=0o7\n")
put("options", "two_dashes", "--product=LxClient\n--\n-url\nignored\n")
put("options", "help", "-h\n")
put("options", "help_long", "-product\nx\n-help\n")
put("options", "unknown", "-nope\n1\n")
put("options", "missing_value", "-product\n")
put("options", "bad_int", "-save-count\nthree\n")
put("options", "int_limits", "-save-count=9223372036854775807\n-handle=-9223372036854775808\n")
put("options", "int_overflow", "-save-count=9223372036854775808\n")
put("options", "underscores", "-save-count=1_000\n-handle=0x_ff\n-app-store=1__0\n")
put("options", "octal", "-save-count=017\n-handle=08\n")
put("options", "signs", "-save-count=+5\n-handle=-0x10\n-app-store=--1\n")
put("options", "dash_value", "-product\n-url\n-url\nx\n")
put("options", "bad_syntax", "---product\nx\n")
put("options", "equals_name", "-=x\n")
put("options", "plain_first", "plain\n-product\nx\n")
put("options", "empty_value", "-product=\n-save-count=\n")
put("options", "unicode", "-product\n产品\n-user\nü\n-pwd\n\xff\n")

# ---- bsdiff patches, against the fuzz target's fixed old file ----

def bsdiff(old, new):
    # The publisher's program; it refuses empty files, so those patches are made by hand below.
    with tempfile.TemporaryDirectory() as folder:
        paths = [os.path.join(folder, name) for name in ("old", "new", "patch")]
        for path, data in zip(paths, (old, new)):
            with open(path, "wb") as f:
                f.write(data)
        subprocess.run(["bsdiff"] + paths, check=True)
        with open(paths[2], "rb") as f:
            return f.read()


def offtin(value):
    return struct.pack("<Q", abs(value) | (1 << 63 if value < 0 else 0))


def hand_patch(entries, diff, extra, new_size):
    control = b"".join(offtin(x) + offtin(y) + offtin(z) for x, y, z in entries)
    blocks = [bz2.compress(block, 9) for block in (control, diff, extra)]
    return b"BSDIFF40" + offtin(len(blocks[0])) + offtin(len(blocks[1])) + offtin(new_size) + b"".join(blocks)


base = b"LxUpdater package content, partly repetitive. " * 20 + bytes(range(256))
fresh = bytes((i * 131 + 7) % 251 for i in range(700))
put("bspatch", "edited", bsdiff(base, base[:100] + b"X" + base[101:500] + b"Y" + base[501:]))
put("bspatch", "inserted", bsdiff(base, base[:300] + fresh[:200] + base[300:]))
put("bspatch", "deleted", bsdiff(base, base[:200] + base[600:]))
put("bspatch", "moved", bsdiff(base, base[700:] + base[:700]))
put("bspatch", "unrelated", bsdiff(base, fresh))
put("bspatch", "identical", bsdiff(base, base))
put("bspatch", "empty_new", hand_patch([], b"", b"", 0))
put("bspatch", "seek_back", hand_patch([(0, 0, 50), (10, 2, -40), (5, 0, 0)], bytes(15), b"ab", 17))

# ---- dictionaries ----

def dictionary(name, words):
    # libFuzzer's format: one quoted word a line, with \\, \" and \xNN escapes.
    with open(os.path.join(out, "dict", name + ".dict"), "w", encoding="ascii") as f:
        for word in words:
            raw = word if isinstance(word, bytes) else word.encode("utf-8")
            text = "".join(chr(b) if 0x20 <= b < 0x7F and chr(b) not in '\\"' else
                           ("\\" + chr(b) if chr(b) in '\\"' else "\\x%02X" % b) for b in raw)
            f.write('"%s"\n' % text)

json_words = ["{", "}", "[", "]", ":", ",", "null", "true", "false", "\\u0000", "\\ud800", b"\xef\xbb\xbf",
              "9223372036854775808", "-9223372036854775809", "1e308", "0.5"]
dictionary("manifest", json_words + ['"productname"', '"version"', '"minversion"', '"forceupdate"', '"files"',
                                     '"name"', '"path"', '"md5"', '"zipname"', '"zipurl"', '"zipsize"', '"zipmd5"'])
dictionary("plan", json_words + ['"UpdateVersion"', '"FileCommandQueue"', '"OriginPath"', '"DestinationPath"',
                                 '"Operate"', '"FileHash"', '"TryCount"'])
dictionary("host_reply", json_words + ['"version"', '"option"', '"Version"', '"OPTION"'])
dictionary("options", ["-product", "-url", "-save-count", "-startup", "-ipc-protocol", "-ipc-contract", "-version",
                       "-mac", "-handle", "-scheme", "-proxy-dns", "-user", "-pwd", "-app-store", "-skip-version",
                       "--", "-h", "-help", "=", "0x", "0o", "0b", "_", "\n", "9223372036854775807",
                       "-9223372036854775808"])
dictionary("bspatch", ["BSDIFF40", "BZh9", "BZh1", "1AY&SY", b"\x17\x72\x45\x38\x50\x90",
                       b"\x00\x00\x00\x00\x00\x00\x00\x80", b"\xff\xff\xff\xff\xff\xff\xff\x7f",
                       b"\xff\xff\xff\xff\xff\xff\xff\xff", b"\x01\x00\x00\x00\x00\x00\x00\x80"])
dictionary("unzip", ["PK\x03\x04", "PK\x01\x02", "PK\x05\x06", "PK\x06\x06", "PK\x06\x07", "PK\x07\x08", "../",
                     "/", "\\", ".temp"])
# zstd's frame magic, its skippable-frame magic and its dictionary magic.
dictionary("zstd_delta", [b"\x28\xb5\x2f\xfd", b"\x50\x2a\x4d\x18", b"\x37\xa4\x30\xec"])
PY

# The zstd delta seeds are real deltas, made by the encoder itself against the fuzzer's old file.
# shellcheck disable=SC2046 # pkg-config's flags are separate words
"${CXX:-c++}" -std=c++23 -O1 -I "$root/src" -I "$root/fuzz" "$root/fuzz/zstd_delta_seeds.cpp" \
  "$root/src/utils/zstd_delta.cpp" $(pkg-config --cflags --libs libzstd fmt) -o "$tool/zstd_delta_seeds"
mkdir -p "$stage/corpus/zstd_delta"
"$tool/zstd_delta_seeds" "$stage/corpus/zstd_delta"

made="$tool/made.txt"
(cd "$stage" && find corpus dict -type f | LC_ALL=C sort) >"$made"

# Own seeds of an earlier run that this one did not make. Only plain names in the corpus and
# dictionary folders are taken from the record, so it cannot point elsewhere.
if [ -f "$record" ]; then
  { grep -v "^#" "$record" || true; } | LC_ALL=C sort | LC_ALL=C comm -23 - "$made" | while IFS= read -r path; do
    if [[ "$path" =~ ^(corpus/[A-Za-z0-9_]+|dict)/[A-Za-z0-9_.-]+$ ]] && [ -f "$root/fuzz/$path" ]; then
      rm -- "$root/fuzz/$path"
      echo "make-fuzz-corpus: removed $path, no longer made"
    fi
  done
fi

while IFS= read -r path; do
  if ! cmp -s "$stage/$path" "$root/fuzz/$path"; then
    mkdir -p "$(dirname "$root/fuzz/$path")"
    cp "$stage/$path" "$root/fuzz/$path"
  fi
done <"$made"

{
  echo "# The files of fuzz/ that scripts/make-fuzz-corpus.sh makes; it removes those it no longer makes."
  cat "$made"
} >"$tool/record"
cmp -s "$tool/record" "$record" || cp "$tool/record" "$record"

for target in "$root"/fuzz/corpus/*; do
  echo "make-fuzz-corpus: $(basename "$target"): $(ls "$target" | wc -l) seeds" \
    "($(grep -c "^corpus/$(basename "$target")/" "$made") made here), $(du -sb "$target" | cut -f1) bytes"
done
