#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the examples of the launcher's own tests and of its formats: one file per
example, named for what it shows. The files are kept in git; run this again after changing
an example here (it replaces every corpus folder it writes).
"""
import gzip
import io
import json
import os
import shutil
import struct
import sys
import tarfile
import zipfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
seeds = {}


def add(target, name, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    seeds.setdefault(target, []).append((name, data))


# ---- the local API ------------------------------------------------------------------------
TOKEN = "4f1c0d9e8b7a6f5e4d3c2b1a09f8e7d6c5b4a3928170f6e5d4c3b2a190807060"  # fuzz/targets/local_api_request.cpp


def request(body, method="POST", path="/drivers/ensure", headers=None, auth="Bearer " + TOKEN, length=None,
            eol="\r\n"):
    lines = [f"{method} {path} HTTP/1.1", "host: 127.0.0.1:41234"]
    if auth is not None:
        lines.append(f"authorization: {auth}")
    lines.append("content-type: application/json")
    lines.append(f"content-length: {len(body.encode()) if length is None else length}")
    lines += headers or []
    return eol.join(lines) + eol + eol + body


def ensure(package, target="linux-x64", **extra):
    return json.dumps({"package": package, "target": target, **extra}, separators=(",", ":"))


api = "local_api_request"
add(api, "ready", request(ensure("pelto-escpos@1.0.0")))
add(api, "downloading", request(ensure("pelto-nfce@2.1.0-rc.1+b7")))
add(api, "failed", request(ensure("pelto-falho@2.0.0")))
add(api, "extra-keys", request(ensure("pelto-nfce@2.1.0", origem="bravik")))
add(api, "bad-package", request(ensure("pelto-nfce")))
add(api, "bad-target", request(ensure("pelto-nfce@1.0.0", target="linux_x64")))
add(api, "no-target", request('{"package":"pelto-nfce@1.0.0"}'))
add(api, "body-not-json", request("package=pelto-nfce@1.0.0"))
add(api, "body-key-twice", request('{"package":"a@1","target":"x","target":"y"}'))
add(api, "get", request("", method="GET"))
add(api, "lowercase-method", request(ensure("a@1"), method="post"))
add(api, "query-string", request(ensure("a@1"), path="/drivers/ensure?x=1"))
add(api, "trailing-slash", request(ensure("a@1"), path="/drivers/ensure/"))
add(api, "no-authorization", request(ensure("a@1"), auth=None))
add(api, "lowercase-scheme", request(ensure("a@1"), auth="bearer " + TOKEN))
add(api, "two-spaces", request(ensure("a@1"), auth="Bearer  " + TOKEN))
add(api, "wrong-last-char", request(ensure("a@1"), auth="Bearer " + TOKEN[:-1] + "1"))
add(api, "header-case-and-tabs", request(ensure("pelto-escpos@1.0.0"), auth=None,
                                          headers=[f"AuThOrIzAtIoN:\t Bearer {TOKEN} \t"]))
add(api, "lf-only", request(ensure("pelto-escpos@1.0.0"), eol="\n") + "\r\n\r\n")
add(api, "length-abc", request(ensure("a@1"), length="abc"))
add(api, "length-negative", request(ensure("a@1"), length="-5"))
add(api, "length-plus", request(ensure("pelto-escpos@1.0.0"), length="+" + str(len(ensure("pelto-escpos@1.0.0")))))
add(api, "length-huge", request(ensure("a@1"), length="100000"))
add(api, "length-overflow", request(ensure("a@1"), length="99999999999999999999999"))
add(api, "length-short", request(ensure("pelto-escpos@1.0.0"), length="3"))
add(api, "header-twice", request(ensure("a@1"), headers=["authorization: Bearer x"]))
add(api, "long-headers", request(ensure("pelto-escpos@1.0.0"), headers=["x-filler: " + "f" * 9000]))
add(api, "no-blank-line", "POST /drivers/ensure HTTP/1.1\r\nauthorization: Bearer " + TOKEN + "\r\n")
add(api, "empty", "")

# ---- JSON records ---------------------------------------------------------------------------
plan = "install_plan"
usual = ('{"app":"pelto-sarn","fromVersion":"1.3.0","toVersion":"1.4.0","steps":[\n'
         '  {"kind":"backup"},{"kind":"stop","service":"pelto-sarn"},{"kind":"archive"},{"kind":"extract"},\n'
         '  {"kind":"swap"},{"kind":"migrate"},{"kind":"start","service":"pelto-sarn"},\n'
         '  {"kind":"healthcheck","url":"http://127.0.0.1:3000/health"}]}')
add(plan, "usual", usual)
add(plan, "minimal", '{"app":"pelto-sarn","toVersion":"1.4.0","steps":[]}')
add(plan, "from-null", '{"app":"a","fromVersion":null,"toVersion":"2","steps":[]}')
add(plan, "request-keys-beside", '{"url":"https://cdn.example/x.tar.gz","sha256":"ab","app":"a","toVersion":"2",'
                                 '"steps":[],"releaseId":"r1","signature":null}')
add(plan, "nine-kinds", '{"app":"a","toVersion":"2","steps":[{"kind":"backup"},{"kind":"stop","service":"s"},'
                        '{"kind":"archive"},{"kind":"extract"},{"kind":"swap"},{"kind":"migrate"},'
                        '{"kind":"run_script","path":"dist/database/seed.js"},{"kind":"start","service":"t"},'
                        '{"kind":"healthcheck","url":"http://localhost/h"}]}')
add(plan, "time-outs", '{"app":"a","toVersion":"2","steps":[{"kind":"migrate","timeout_ms":0},'
                       '{"kind":"run_script","path":"x.mjs","timeout_ms":18446744073709551615},'
                       '{"kind":"healthcheck","url":"http://[::1]:3000/","timeout_ms":1500}]}')
add(plan, "time-out-refused", '{"app":"a","toVersion":"2","steps":[{"kind":"migrate","timeout_ms":1e3}]}')
add(plan, "camel-time-out", '{"app":"a","toVersion":"2","steps":[{"kind":"migrate","timeoutMs":5}]}')
add(plan, "step-key-twice", '{"app":"a","toVersion":"2","steps":[{"kind":"stop","service":"s","service":"t"}]}')
add(plan, "unknown-kind", '{"app":"a","toVersion":"2","steps":[{"kind":"restart"}]}')
add(plan, "scripts", '{"app":"a","toVersion":"2","steps":[{"kind":"run_script","path":"../x.js"},'
                     '{"kind":"run_script","path":"dist\\\\seed.js"},{"kind":"run_script","path":"./seed.cjs"}]}')

settings = "settings"
add(settings, "full", '{\n  "customerCompanyBranchId": "br-42",\n  "machineId": "3f2a9c1e-7b04-4d1f-a2c8-91e0b5d4f6a7",\n'
                      '  "shouldBeRunning": [\n    "pelto-sarn",\n    "pelto-bravik"\n  ],\n'
                      '  "lastDownloadDir": "/home/ana/Downloads",\n  "disableBravikAutoUpdate": false\n}')
add(settings, "defaults", '{\n  "customerCompanyBranchId": null,\n  "machineId": null,\n  "shouldBeRunning": [],\n'
                          '  "lastDownloadDir": null,\n  "disableBravikAutoUpdate": false\n}')
add(settings, "machine-only", '{"machineId":"abc"}')
add(settings, "list-null", '{"shouldBeRunning":null}')
add(settings, "switch-string", '{"disableBravikAutoUpdate":"true"}')
add(settings, "key-twice", '{"machineId":"a","machineId":"b"}')
add(settings, "extra-key", '{"machineId":"a","tema":"escuro"}')
add(settings, "empty", "")

marker = "release_marker"
add(marker, "release", '{\n  "platform": "pelto-sarn",\n  "version": "1.4.0",\n  "releaseId": "rel_01HX",\n'
                       '  "installedAt": "2026-03-01T12:00:05.123+00:00"\n}')
add(marker, "no-release-id", '{"platform":"pelto-sarn","version":"1.4.0","installedAt":"2026-03-01T12:00:05+00:00"}')
add(marker, "runtime", '{\n  "version": "20.19.0",\n  "target": "linux-x64",\n  "releaseId": null,\n'
                       '  "installedAt": "2026-03-01T12:00:05.123456789+00:00"\n}')
add(marker, "both", '{"platform":"pelto-node","target":"linux-x64","version":"20.19.0","releaseId":null,'
                    '"installedAt":"2026-03-01T12:00:05+00:00"}')
add(marker, "version-number", '{"platform":"pelto-sarn","version":1,"installedAt":"x"}')
add(marker, "trailing-text", '{"platform":"pelto-sarn","version":"1","installedAt":"x"} x')

process = "process_marker"
add(process, "marker", '{"pid":4242,"startedAt":"2026-03-01T12:00:05.123456789+00:00"}')
add(process, "no-fraction", '{"pid":1,"startedAt":"2026-03-01T12:00:05+00:00"}')
add(process, "largest-pid", '{"pid":2147483647,"startedAt":"x"}')
add(process, "pid-too-large", '{"pid":2147483648,"startedAt":"x"}')
add(process, "pid-zero", '{"pid":0,"startedAt":"x"}')
add(process, "pid-string", '{"pid":"4242","startedAt":"x"}')
add(process, "pid-fraction", '{"pid":4242.0,"startedAt":"x"}')
add(process, "pid-twice", '{"pid":4242,"startedAt":"x","pid":4243}')
add(process, "extra-key", '{"outra":1,"startedAt":"x","pid":7}')

launch = "launch_manifest"
add(launch, "command-args", '{"command":"bin/x","args":["--porta","1"],"outra":true}')
add(launch, "no-args", '{"command":"bin/x"}')
add(launch, "default-name", '{"command":"Pelto.Bravik","args":[]}')
add(launch, "absolute", '{"command":"/usr/bin/x"}')
add(launch, "parent", '{"command":"../x"}')
add(launch, "current", '{"command":"./x"}')
add(launch, "inner-parent", '{"command":"bin/../../x"}')
add(launch, "backslash", '{"command":"bin\\\\x"}')
add(launch, "a-folder", '{"command":"bin"}')
add(launch, "empty-command", '{"command":""}')
add(launch, "args-not-strings", '{"command":"bin/x","args":[1]}')

driver = "driver_manifest"
add(driver, "library", '{"library":"lib/driver.so"}')
add(driver, "with-files", '{"name":"escpos","library":"lib/driver.so","files":{"x":"y"},"nested":{"b":1,"a":[2,3]}}')
add(driver, "own-manifest", '{"library":"driver.json"}')
add(driver, "backslash", '{"library":"lib\\\\driver.so"}')
add(driver, "sub-manifest", '{"library":"sub/driver.json"}')
add(driver, "library-empty", '{"library":""}')
add(driver, "library-number", '{"library":1}')
add(driver, "array", '[{"library":"lib/driver.so"}]')
add(driver, "key-twice", '{"library":"README","library":"lib/driver.so"}')

connector = "connector_local_api"
for name, text in [("port", '{"port": 8123, "other": "x"}'), ("lowest", '{"port":1}'), ("highest", '{"port":65535}'),
                   ("zero", '{"port":0}'), ("too-large", '{"port":70000}'), ("negative", '{"port":-1}'),
                   ("fraction", '{"port":8123.5}'), ("exponent", '{"port":8e3}'), ("string", '{"port":"8123"}'),
                   ("null", '{"port":null}'), ("other-key", '{"porta":8123}'), ("twice", '{"port":1,"port":2}')]:
    add(connector, name, text)

health = "connector_health"
for name, text in [("ok", '{"status":"ok","version":"2.4.1","busy":false}'),
                   ("busy", '{"status":"ok","version":"2.4.1","busy":true}'), ("only-status", '{"status":"ok"}'),
                   ("other-keys", '{"uptime":12,"status":"degraded","printers":[{"busy":true}]}'),
                   ("no-status", '{"version":"2.4.1","busy":false}'), ("status-number", '{"status":1}'),
                   ("busy-string", '{"status":"ok","busy":"true"}'), ("busy-null", '{"status":"ok","busy":null}'),
                   ("status-twice", '{"status":"ok","status":"ok"}'), ("array", '[{"status":"ok"}]'),
                   ("trailing", '{"status":"ok"} x')]:
    add(health, name, text)

backup = "backup_answer"
for name, text in [("id", '{"backupId":"bk_2026-03-01T12-00-05Z"}'), ("extra", '{"ok":true,"backupId":"b1","bytes":42}'),
                   ("empty-id", '{"backupId":""}'), ("number", '{"backupId":42}'), ("missing", '{"ok":true}'),
                   ("array", '["b1"]'), ("twice", '{"backupId":"a","backupId":"b"}'), ("not-json", "OK")]:
    add(backup, name, text)

# The JSON reader sees every JSON seed.
for target in [plan, settings, marker, process, launch, driver, connector, health, backup]:
    for name, data in seeds[target]:
        add("json_strict", f"{target}-{name}", data)
add("json_strict", "outcome", '{"status":"rolled_back","failedStep":"healthcheck","error":"passo healthcheck falhou: '
                              '\\"x\\"","backupId":"","recovery":["código restaurado do ZIP","banco restaurado do dump"]}')
add("json_strict", "local-api", '{\n  "token": "' + TOKEN + '",\n  "url": "http://127.0.0.1:41234"\n}')
add("json_strict", "numbers", '[0,-0,1.5e300,-1e-300,18446744073709551615,18446744073709551616,-9223372036854775808]')
add("json_strict", "escapes", '["\\u0000\\ud83d\\ude00\\n\\"\\\\\\/","ação"]')
add("json_strict", "nested-duplicate", '{"a":{"x":1,"x":1}}')

# ---- texts ----------------------------------------------------------------------------------
env = "env_file"


def provider_string(text):
    """A string as FuzzedDataProvider::ConsumeRandomLengthString reads it: a backslash and the
    character after it end the string, a doubled backslash stands for one."""
    if isinstance(text, str):
        text = text.encode("utf-8")
    return text.replace(b"\\", b"\\\\") + b"\\;"


def env_input(exists, content, pairs, removals):
    """The layout fuzz/targets/env_file.cpp reads: the strings from the front, the bool and the
    two counts from the back (the bool last)."""
    front = provider_string(content) if exists else b""
    for key, value in pairs:
        front += provider_string(key) + provider_string(value)
    for key in removals:
        front += provider_string(key)
    return front + bytes([len(removals), len(pairs), 1 if exists else 0])


add(env, "new-file", env_input(False, "", [("B", "2"), ("A", "1")], []))
add(env, "replace-first", env_input(True, "# comment\nA=1\nA=2\nB=3\n", [("A", "9")], []))
add(env, "spaces-quotes", env_input(True, '  KEY  = a b  \nQ="x y"\nK=a=b\n=x\n  # c\nplain\n', [("Q", "z")], ["K"]))
add(env, "crlf", env_input(True, "A=1\r\nB=2\r\n", [("C", "3")], ["A"]))
add(env, "no-final-lf", env_input(True, "A=1", [("A", "")], []))
add(env, "secrets", env_input(True, "DATABASE_URL=postgres://sarn:x@127.0.0.1:55432/sarn\nJWT_SECRET=ab\n",
                              [("JWT_SECRET", "cd"), ("SARN_URL", "http://10.0.0.2:8080")], ["DATABASE_URL"]))
add(env, "refused-value", env_input(True, "A=1\n", [("A", "x\nB=1")], []))
add(env, "not-utf8", env_input(True, b"\xff\xfe=1\n", [("A", "1")], []))

versions = "version_order"
add(versions, "pair", "1.2.3\n1.2.4")
add(versions, "leading-v-build", "vv1.2.3+build.5\n1.2.3")
add(versions, "pre-release", "1.2.3-beta.1+x\n1.2.3")
add(versions, "rc", "1.2.3-rc.10\n1.2.3-rc.9\n1.2.3-rc\n1.2.3-")
add(versions, "numbers", "1.2.10\n1.2.9\n18446744073709551615.0.0\n00.01.002")
add(versions, "unreadable", "1.2\n1.2.3.4\n1.2.x\n 1.2.3")
add(versions, "overflow", "18446744073709551616.0.0\n1.2.3")

loopback = "loopback_url"
for i, url in enumerate(["http://127.0.0.1:8080/health", "http://localhost/status?x=1", "http://localhost",
                         "http://[::1]:3000/", "http://[::1]/health", "https://localhost/", "HTTP://localhost/",
                         "http://LOCALHOST/", "http://127.0.0.2:80/", "http://0.0.0.0:80/", "http://localhostx:80/",
                         "http://localhost:abc/", "http://user@localhost/", "http://localhost#@evil.example/",
                         "http://127.0.0.1:99999/", "http://127.1/", "http://localhost:3000?x=a:b"]):
    add(loopback, f"url-{i:02d}", url)

scripts = "resolve_script"
for i, script in enumerate(["dist/database/seed.js", "./seed.mjs", "tools/x.cjs", "", "a" * 198 + ".js",
                            "a" * 199 + ".js", "dist\\seed.js", "/opt/x.js", "../x.js", "dist/../../x.js",
                            "seed.ts", "seed.JS", "seed", ".js", "/../x.js", "x.js/.", "a//b/./c.js"]):
    add(scripts, f"script-{i:02d}", script)

names = "driver_names"
for i, (package, target) in enumerate([("a@1.0.0", "linux-x64"), ("pelto-escpos@2.1.0-rc.1+b7", "linux-x64"),
                                       ("a@b@c", "x"), ("@1", "x"), ("a@", "x"), ("a@.1", "x"), ("á@1", "x"),
                                       ("a" * 65 + "@1", "x"), ("a@1", "linux.x64"), ("a@1", "linux_x64"),
                                       ("a@..", "x"), ("a@1", ".x")]):
    # The target comes first, then the package takes the rest.
    add(names, f"names-{i:02d}", provider_string(target) + package.encode())

adb = "adb_devices"
add(adb, "one-device", "List of devices attached\nR58M12ABCDE            device usb:1-1 product:a51nsxx "
                       "model:Galaxy_A51_5G device:a51 transport_id:3\n\n")
add(adb, "unauthorized", "List of devices attached\nZY22 unauthorized usb:1-2 transport_id:4\n")
add(adb, "no-permissions", "List of devices attached\n0123456789ABCDEF       no permissions (user in plugdev group; "
                           "are your udev rules wrong?); see [http://developer.android.com/tools/device.html] usb:3-1\n")
add(adb, "server-lines", "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
                         "List of devices attached\n")
add(adb, "crlf-several", "List of devices attached\r\n  AAA device model:X_1\r\n\tBBB offline\r\n")
add(adb, "model-fields", "CCC device model: model:Second\nDDD model:odd product:p\nLONELY\n")
add(adb, "install-failure", "Performing Streamed Install\nadb: failed to install app.apk: Failure "
                            "[INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package signatures do not match]\n")
add(adb, "two-markers", "INSTALL_FAILED_OLDER_SDK\nadb: device unauthorized.\n")
add(adb, "last-line", "Performing Streamed Install\n\nadb: failed: something odd   \n   \n")
add(adb, "blank", "  \n\t\n")

lsof = "lsof_port"
add(lsof, "any-address", "p4242\nf21\nn*:3000\n")
add(lsof, "ipv4", "p4242\nf21\nn127.0.0.1:3000\nf22\nn*:3001\n")
add(lsof, "ipv6", "p4242\nf21\nn[::1]:3000\r\n")
add(lsof, "plus-and-bad", "p1\nn*:http\nn*:+8080\n")
add(lsof, "too-large", "p1\nn*:65536\nn*:00080\n")

# ---- archives -------------------------------------------------------------------------------
def tar_bytes(members):
    """A pax tar of (TarInfo, data) pairs, not compressed: the target compresses it."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return out.getvalue()


def tar_member(name, kind=tarfile.REGTYPE, data=b"", link="", mode=0o644):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = 1772366405
    info.linkname = link
    if kind == tarfile.REGTYPE:
        info.size = len(data)
        return info, data
    return info, None


release = [tar_member("dist/", tarfile.DIRTYPE, mode=0o755), tar_member("dist/main.js", data=b"console.log(1)\n"),
           tar_member("dist/database/migrate.js", data=b"//\n", mode=0o755),
           tar_member("bin/node", data=b"\x7fELF", mode=0o755), tar_member(".env.example", data=b"PORT=8080\n")]
tar_target = "tar_gz"
add(tar_target, "release", tar_bytes(release))
add(tar_target, "release.gz", gzip.compress(tar_bytes(release), mtime=0))
add(tar_target, "dot-names", tar_bytes([tar_member("./"), tar_member("a/./b", data=b"x")]))
add(tar_target, "inside-links", tar_bytes([tar_member("a/b/"), tar_member("a/b/f", data=b"f"),
                                            tar_member("a/b/s", tarfile.SYMTYPE, link="../b/f"),
                                            tar_member("a/h", tarfile.LNKTYPE, link="a/b/f")]))
add(tar_target, "parent", tar_bytes([tar_member("ok", data=b"1"), tar_member("../x", data=b"x")]))
add(tar_target, "deep-parent", tar_bytes([tar_member("a/../../x", data=b"x")]))
add(tar_target, "absolute", tar_bytes([tar_member("/etc/x", data=b"x")]))
add(tar_target, "backslash", tar_bytes([tar_member("a\\..\\x", data=b"x")]))
add(tar_target, "escaping-link", tar_bytes([tar_member("s", tarfile.SYMTYPE, link="../../level0/file")]))
add(tar_target, "write-through-link", tar_bytes([tar_member("d", tarfile.SYMTYPE, link="."),
                                                  tar_member("d/x", data=b"x")]))
add(tar_target, "hardlink-outside", tar_bytes([tar_member("h", tarfile.LNKTYPE, link="../file")]))
add(tar_target, "long-name", tar_bytes([tar_member("n/" + "x" * 200, data=b"x")]))
add(tar_target, "special-entries", tar_bytes([tar_member("fifo", tarfile.FIFOTYPE), tar_member("char", tarfile.CHRTYPE),
                                               tar_member("block", tarfile.BLKTYPE), tar_member("ok", data=b"1")]))
add(tar_target, "hardlink-to-folder", tar_bytes([tar_member("d/", tarfile.DIRTYPE, mode=0o755),
                                                  tar_member("h", tarfile.LNKTYPE, link="d")]))
add(tar_target, "hardlink-before-target", tar_bytes([tar_member("h", tarfile.LNKTYPE, link="f"),
                                                      tar_member("f", data=b"f")]))
add(tar_target, "modes", tar_bytes([tar_member("suid", data=b"x", mode=0o4755), tar_member("ro/", tarfile.DIRTYPE,
                                                                                          mode=0o555)]))

zip_target = "zip"


def zip_bytes(entries, method=zipfile.ZIP_STORED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression=method) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 3, 1, 12, 0, 4))
            info.compress_type = method
            if mode is not None:
                info.create_system = 3
                info.external_attr = mode << 16
            z.writestr(info, data)
    return out.getvalue()


package = [("driver.json", b'{"library":"lib/driver.so"}', 0o100644), ("lib/", b"", 0o40755),
           ("lib/driver.so", b"\x7fELF", 0o100755), ("README", b"leia-me\n", None)]
add(zip_target, "driver-package", zip_bytes(package))
add(zip_target, "driver-package-deflate", zip_bytes(package, zipfile.ZIP_DEFLATED))
add(zip_target, "backup", zip_bytes([(".env", b"JWT_SECRET=ab\n", 0o100644), ("dist/", b"", 0o40755),
                                     ("dist/main.js", b"//\n", 0o100644), (".pelto-release.json", b"{}", 0o100644)]))
add(zip_target, "dot-names", zip_bytes([("a/./b", b"x", None), ("x/", b"", None), ("x/y", b"y", None)]))
add(zip_target, "parent", zip_bytes([("ok", b"1", None), ("../x", b"x", None)]))
add(zip_target, "deep-parent", zip_bytes([("a/../../x", b"x", None)]))
add(zip_target, "absolute", zip_bytes([("/x", b"x", None)]))
add(zip_target, "backslash", zip_bytes([("a\\x", b"x", None)]))
add(zip_target, "only-dots", zip_bytes([("./.", b"x", None)]))
add(zip_target, "inside-link", zip_bytes([("a/f", b"f", 0o100644), ("a/s", b"f", 0o120777)]))
add(zip_target, "escaping-link", zip_bytes([("s", b"../../level0/file", 0o120777)]))
add(zip_target, "write-through-link", zip_bytes([("d", b".", 0o120777), ("d/x", b"x", 0o100644)]))
add(zip_target, "special-modes", zip_bytes([("fifo", b"", 0o010644), ("char", b"", 0o020644), ("sock", b"", 0o140644)]))
add(zip_target, "empty", zip_bytes([]))


def main():
    for target, items in sorted(seeds.items()):
        folder = os.path.join(ROOT, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in items:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    print(f"{sum(len(v) for v in seeds.values())} seeds in {len(seeds)} folders under {ROOT}", file=sys.stderr)


if __name__ == "__main__":
    main()
