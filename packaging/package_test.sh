#!/usr/bin/env bash
# The Debian packages end to end: scripts/package on this build tree; their
# control data and contents; installation into a throw-away root by dpkg,
# maintainer scripts included; files, modes, users and folders there; the
# units checked by systemd-analyze; the installed programs and JNI libraries
# run from that root; removal and purge; lintian.
#
#   package_test.sh SOURCE_DIR BUILD_DIR VERSION JAVA CMVP_JAR NSHC_JAR
#
# dpkg installs with --force-script-chrootless: the maintainer scripts run on
# this machine with DPKG_ROOT naming the root, as they would for any install
# into another root, so the root needs no shell or tools of its own. Missing
# library packages in the root are forced past (--force-depends); the
# programs run against this machine's libraries.
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR

src=$1 build=$2 version=$3 java=$4 cmvp_jar=$5 nshc_jar=$6
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing into a root with dpkg needs root"
  exit 77
fi
command -v lintian >/dev/null || { echo "FAIL: lintian is missing (scripts/install-deps)" >&2; exit 1; }

work="$build/packaging/test"
R="$work/root"
arch="$(dpkg --print-architecture)"
ma="$(gcc -print-multiarch)"
rm -rf "$work"
mkdir -p "$work"
log="$work/dpkg.log"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
expect_eq() {  # actual expected what
  [ "$1" = "$2" ] || fail "$3: got '$1', want '$2'"
}
section() { echo "== $*"; }

# --- packages ------------------------------------------------------------
section "scripts/package --no-build"
mapfile -t debs < <(BUILD_DIR="$build" PACKAGE_DIR="$work/debs" "$src/scripts/package" --no-build)
expect_eq "${#debs[@]}" 4 "number of packages"
for p in server notifier client jni; do
  want="$work/debs/orvo-${p}_${version}_${arch}.deb"
  grep -qxF "$want" <<<"$(printf '%s\n' "${debs[@]}")" || fail "no $want among: ${debs[*]}"
done
deb() { echo "$work/debs/$1_${version}_${arch}.deb"; }

section "control data and contents"
# package | words its Depends must name | conffiles
while IFS='|' read -r pkg depends conffiles; do
  d="$(deb "$pkg")"
  expect_eq "$(dpkg-deb -f "$d" Package)" "$pkg" "$pkg Package"
  expect_eq "$(dpkg-deb -f "$d" Version)" "$version" "$pkg Version"
  expect_eq "$(dpkg-deb -f "$d" Architecture)" "$arch" "$pkg Architecture"
  field="$(dpkg-deb -f "$d" Depends)"
  for w in $depends; do
    grep -qw -- "$w" <<<"$field" || fail "$pkg Depends lacks $w: $field"
  done
  got="$(dpkg-deb --info "$d" conffiles 2>/dev/null | sort | xargs)" || true
  expect_eq "$got" "$(xargs -n1 <<<"$conffiles" | sort | xargs)" "$pkg conffiles"
  # Everything root's, nothing outside the FHS places the packages use.
  bad="$(dpkg-deb -c "$d" | awk '$2 != "root/root"')"
  [ -z "$bad" ] || fail "$pkg entries not owned by root: $bad"
  bad="$(dpkg-deb -c "$d" | awk '{print $6}' | grep -vE '^\./($|etc/|lib/($|systemd/)|usr/($|bin/|sbin/|lib/|share/))' || true)"
  [ -z "$bad" ] || fail "$pkg has entries outside the expected folders: $bad"
done <<EOF
orvo-server|libc6 libssl3 libmariadb3 systemd-sysusers systemd-tmpfiles|/etc/orvo/orvoserver.conf /etc/orvo/ts-orvo-2-event-email-template.html /etc/default/orvoserver /etc/default/orvo-keymanager
orvo-notifier|libc6 libssl3 systemd-sysusers systemd-tmpfiles|/etc/orvo/notifier.conf /etc/default/orvo-notifier
orvo-client|libc6 libssl3 libfuse3-3 fuse3|
orvo-jni|libc6 libssl3|
EOF

# --- installation -------------------------------------------------------
dpkg_root() {
  dpkg --root="$R" --force-script-chrootless --force-depends "$@" >>"$log" 2>&1 ||
    { cat "$log" >&2; fail "dpkg $*"; }
}
status_of() { dpkg-query --admindir="$R/var/lib/dpkg" -W -f='${Status}' "$1" 2>/dev/null || true; }

section "dpkg --root -i (maintainer scripts with DPKG_ROOT)"
host_accounts() { cat /etc/passwd /etc/group /etc/shadow /etc/gshadow 2>/dev/null | sha256sum; }
host_before="$(host_accounts)"
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/var/lib/dpkg/triggers" "$R/etc"
: >"$R/var/lib/dpkg/status"
: >"$R/var/lib/dpkg/available"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$R/etc/passwd"
printf 'root:x:0:\n' >"$R/etc/group"
dpkg_root -i "${debs[@]}"
for p in orvo-server orvo-notifier orvo-client orvo-jni; do
  expect_eq "$(status_of "$p")" "install ok installed" "$p status"
done
for p in orvo-server orvo-notifier; do
  got="$(dpkg-query --admindir="$R/var/lib/dpkg" -W -f='${Conffiles}\n' "$p" | awk 'NF {print $1}' | sort | xargs)"
  expect_eq "$got" "$(dpkg-deb --info "$(deb "$p")" conffiles | sort | xargs)" "$p registered conffiles"
done

section "system users"
passwd_field() { awk -F: -v n="$1" -v f="$2" '$1 == n {print $f}' "$R/etc/passwd"; }
group_id() { awk -F: -v n="$1" '$1 == n {print $3}' "$R/etc/group"; }
# user | home
while IFS='|' read -r user home; do
  uid="$(passwd_field "$user" 3)"
  [ -n "$uid" ] || fail "no user $user in the root's /etc/passwd"
  [ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "$user is not a system user (uid $uid)"
  expect_eq "$(passwd_field "$user" 4)" "$(group_id "$user")" "$user primary group"
  expect_eq "$(passwd_field "$user" 6)" "$home" "$user home"
  expect_eq "$(passwd_field "$user" 7)" /usr/sbin/nologin "$user shell"
done <<EOF
orvo|/var/lib/orvo
orvo-keymanager|/var/lib/orvo-keymanager
orvo-notifier|/
EOF
# The scripts ran on this machine: they must have touched the root only.
expect_eq "$(host_accounts)" "$host_before" "this machine's users and groups"

section "files, modes and owners"
id_of() { [ "$1" = root ] && echo 0 || passwd_field "$1" 3; }
gid_of() { [ "$1" = root ] && echo 0 || group_id "$1"; }
# path | mode | owner | group
while IFS='|' read -r path mode owner group; do
  [ -e "$R$path" ] || fail "missing $path"
  expect_eq "$(stat -c '%a %u %g' "$R$path")" "$mode $(id_of "$owner") $(gid_of "$group")" "$path mode and owner"
done <<EOF
/usr/sbin/orvoserver|755|root|root
/usr/sbin/orvoadmin|755|root|root
/usr/sbin/orvo-keymanager|755|root|root
/usr/sbin/notifier|755|root|root
/usr/bin/orvo|755|root|root
/usr/bin/orvofs|755|root|root
/usr/lib/$ma/jni/libcmvpcrypto.so|644|root|root
/usr/lib/$ma/jni/libnshccrypto.so|644|root|root
/usr/lib/$ma/orvo/libnsafer.so|644|root|root
/etc/orvo|755|root|root
/etc/orvo/orvoserver.conf|644|root|root
/etc/orvo/notifier.conf|644|root|root
/etc/orvo/ts-orvo-2-event-email-template.html|644|root|root
/etc/default/orvoserver|644|root|root
/etc/default/orvo-keymanager|644|root|root
/etc/default/orvo-notifier|644|root|root
/lib/systemd/system/orvoserver.service|644|root|root
/lib/systemd/system/orvo-keymanager.service|644|root|root
/lib/systemd/system/orvo-notifier.service|644|root|root
/usr/lib/sysusers.d/orvo-server.conf|644|root|root
/usr/lib/tmpfiles.d/orvo-server.conf|644|root|root
/usr/share/orvo/schema.sql|644|root|root
/usr/share/orvo/examples/orvoserver.conf|644|root|root
/usr/share/orvo/examples/notifier.conf|644|root|root
/usr/share/doc/orvo-server/copyright|644|root|root
/usr/share/doc/orvo-jni/changelog.gz|644|root|root
/var/lib/orvo|750|orvo|orvo
/var/lib/orvo/T1|750|orvo|orvo
/var/lib/orvo/REV|750|orvo|orvo
/var/lib/orvo/temp|750|orvo|orvo
/var/log/orvo|755|root|root
/var/log/orvo/server|750|orvo|orvo
/var/log/orvo/notifier|750|orvo-notifier|orvo-notifier
/var/lib/orvo-keymanager|700|orvo-keymanager|orvo-keymanager
EOF
cmp -s "$src/dbschema/schema.sql" "$R/usr/share/orvo/schema.sql" || fail "schema.sql differs from the source"

section "configuration, units and folders agree"
unit_value() { sed -n "s/^$2=//p" "$R/lib/systemd/system/$1"; }
attr() { grep -oE "(^|[[:space:]])$2=\"[^\"]*\"" "$R/etc/orvo/$1" | sed -n '1s/^[^"]*"//; 1s/"$//p'; }
# Each folder the shipped configuration writes to exists, belongs to the
# unit's user and lies below one of the unit's ReadWritePaths.
# config file | attribute | unit
while IFS='|' read -r conf name unit; do
  dir="$(attr "$conf" "$name")"
  [ -n "$dir" ] || fail "$conf has no $name"
  user="$(unit_value "$unit" User)"
  [ -d "$R$dir" ] || fail "$conf $name=$dir is no folder after installation"
  expect_eq "$(stat -c %u "$R$dir")" "$(id_of "$user")" "owner of $dir ($unit runs as $user)"
  below=""
  for rw in $(unit_value "$unit" ReadWritePaths); do
    case "$dir/" in "${rw%/}/"*) below=$rw ;; esac
  done
  [ -n "$below" ] || fail "$dir ($conf $name) is not writable for $unit: ReadWritePaths=$(unit_value "$unit" ReadWritePaths)"
done <<EOF
orvoserver.conf|service_path|orvoserver.service
orvoserver.conf|revision_path|orvoserver.service
orvoserver.conf|temp_path|orvoserver.service
orvoserver.conf|path|orvoserver.service
notifier.conf|path|orvo-notifier.service
EOF
km_state="$(unit_value orvo-keymanager.service ExecStart | grep -o -- '-state [^ ]*' | cut -d' ' -f2)"
expect_eq "$km_state" "$(unit_value orvo-keymanager.service ReadWritePaths)" "Key Manager state folder"
expect_eq "$(stat -c %u "$R$km_state")" "$(id_of orvo-keymanager)" "owner of $km_state"

section "systemd-analyze verify and security"
# The root gets this machine's own units (targets and the like) beside ours,
# so dependencies resolve; ExecStart programs are looked up in the root.
cp -an /lib/systemd/system/. "$R/lib/systemd/system/"
units=(orvoserver.service orvo-notifier.service orvo-keymanager.service)
paths=()
for u in "${units[@]}"; do paths+=("$R/lib/systemd/system/$u"); done
out="$(cd "$work" && systemd-analyze verify --root="$R" --man=no "${paths[@]}" 2>&1)" ||
  fail "systemd-analyze verify: $out"
# It warns and goes on for settings it cannot parse: any word is a failure.
[ -z "$out" ] || fail "systemd-analyze verify: $out"
for p in "${paths[@]}"; do
  # Exposure 1.5 at most (where the units stand): a hardening setting lost
  # or loosened shows here.
  out="$(systemd-analyze security --offline=yes --root="$R" --threshold=15 --no-pager "$p" 2>&1)" ||
    fail "systemd-analyze security $(basename "$p"): $out"
done
expect_eq "$(unit_value orvoserver.service Type)" notify "orvoserver Type"
expect_eq "$(unit_value orvoserver.service CapabilityBoundingSet)" "" "orvoserver capabilities"
grep -qx 'After=orvo-keymanager.service mariadb.service network-online.target' \
  "$R/lib/systemd/system/orvoserver.service" || fail "orvoserver is not ordered after the Key Manager and MariaDB"
grep -q '^Requires=' "$R/lib/systemd/system/orvoserver.service" && fail "orvoserver must not require MariaDB"
# The [Install] sections work with systemctl on the root, offline.
systemctl --root="$R" enable "${units[@]}" >>"$log" 2>&1 || { cat "$log" >&2; fail "systemctl enable"; }
for u in "${units[@]}"; do
  [ -L "$R/etc/systemd/system/multi-user.target.wants/$u" ] || fail "enable made no link for $u"
done

section "installed programs and libraries"
expect_eq "$("$R/usr/sbin/orvoserver" -version)" "Version: $version" "orvoserver -version"
case "$("$R/usr/sbin/notifier" -version)" in
  "version=$version "*) ;;
  *) fail "notifier -version: $("$R/usr/sbin/notifier" -version)" ;;
esac
# program and argument | first line of its usage
while IFS='|' read -r cmd want; do
  first="$($R$cmd | sed -n 1p)"
  expect_eq "$first" "$want" "$cmd"
done <<EOF
/usr/sbin/orvoadmin help|Usage: orvoadmin <command> [arguments]
/usr/sbin/orvo-keymanager -help|Usage: orvo-keymanager [-port <port, 0 for any>] [-state <dir>]
/usr/bin/orvo -help|Usage: orvo [flags] COMMAND [ARGS]
/usr/bin/orvofs -help|Usage: orvofs -server HOST:PORT -user ID -mac MAC [flags] MOUNTPOINT
EOF
for f in "$R"/usr/sbin/* "$R"/usr/bin/* "$R/usr/lib/$ma"/jni/*.so "$R/usr/lib/$ma"/orvo/*.so; do
  missing="$(ldd "$f" | grep 'not found' || true)"
  [ -z "$missing" ] || fail "$f: $missing"
  sections="$(readelf -S "$f")"
  ! grep -q '\.debug_info' <<<"$sections" || fail "$f is not stripped"
done
# libnshccrypto finds the stand-in nSafer in the root, not in the build tree.
nsafer="$(ldd "$R/usr/lib/$ma/jni/libnshccrypto.so" | awk '$1 == "libnsafer.so" {print $3}')"
expect_eq "$(realpath -e "$nsafer")" "$(realpath "$R/usr/lib/$ma/orvo/libnsafer.so")" "libnsafer.so of libnshccrypto"
"$java" -Xcheck:jni -Djava.library.path="$R/usr/lib/$ma/jni" -Dopenssl="$(command -v openssl)" \
  -cp "$cmvp_jar" com.oskarn.frame.crypto.CmvpCryptoTest kat >"$work/jvm.log" 2>&1 ||
  { cat "$work/jvm.log" >&2; fail "CmvpCryptoTest kat on the installed library"; }
"$java" -Xcheck:jni -Djava.library.path="$R/usr/lib/$ma/jni" \
  -cp "$nshc_jar" com.oskarn.frame.crypto.NshcCryptoTest methods >"$work/jvm.log" 2>&1 ||
  { cat "$work/jvm.log" >&2; fail "NshcCryptoTest methods on the installed library"; }

section "reinstallation (postinst configure after an earlier version)"
before="$(cat "$R/etc/passwd" "$R/etc/group")"
dpkg_root -i "${debs[@]}"
expect_eq "$(cat "$R/etc/passwd" "$R/etc/group")" "$before" "users and groups after reinstallation"

section "removal and purge"
dpkg_root -r orvo-client orvo-jni
for f in /usr/bin/orvo /usr/bin/orvofs "/usr/lib/$ma/jni/libcmvpcrypto.so" "/usr/lib/$ma/orvo/libnsafer.so"; do
  [ ! -e "$R$f" ] || fail "$f left after removal"
done
# What the daemons and the administrator made meanwhile.
mkdir -p "$R/var/log/orvo/server/202612" "$R/var/lib/orvo/T1/127.0.0.1_02-00-00-00-00-01"
echo line >"$R/var/log/orvo/server/202612/14.log"
echo data >"$R/var/lib/orvo/T1/127.0.0.1_02-00-00-00-00-01/file"
echo dek >"$R/var/lib/orvo-keymanager/dek.json"
echo "id=00" >"$R/etc/orvo/dbinfo.cfg"
dpkg_root -P orvo-notifier orvo-server
for p in orvo-server orvo-notifier; do
  expect_eq "$(status_of "$p")" "" "$p status after purge"
done
for f in /etc/orvo/orvoserver.conf /etc/orvo/notifier.conf /etc/default/orvoserver \
  /etc/default/orvo-notifier /usr/sbin/orvoserver /lib/systemd/system/orvoserver.service \
  /var/log/orvo; do
  [ ! -e "$R$f" ] || fail "$f left after purge"
done
for u in "${units[@]}"; do
  [ ! -L "$R/etc/systemd/system/multi-user.target.wants/$u" ] || fail "enable link of $u left after purge"
done
# Stored files, the DEK, the administrator's files and the users stay.
for f in /var/lib/orvo/T1/127.0.0.1_02-00-00-00-00-01/file /var/lib/orvo-keymanager/dek.json \
  /etc/orvo/dbinfo.cfg; do
  [ -f "$R$f" ] || fail "$f was deleted by the purge"
done
for user in orvo orvo-keymanager orvo-notifier; do
  [ -n "$(passwd_field "$user" 3)" ] || fail "user $user was deleted by the purge"
done
expect_eq "$(host_accounts)" "$host_before" "this machine's users and groups after purge"

section "lintian"
lintian --fail-on error,warning --suppress-tags no-manual-page "${debs[@]}" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian"; }

echo "packages: all checks passed"
