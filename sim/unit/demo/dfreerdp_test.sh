#!/bin/sh
# The demo's RDP client wrapper maps a launch line onto xfreerdp's options and
# xfreerdp's exit codes onto the appliance client's: run against a recorder
# in place of xfreerdp, in a private /tmp.
set -eu
wrapper=$1
exec unshare -m sh -c '
set -eu
# Read before /tmp is hidden: the source tree may lie under /tmp.
wrapper=$(cat "$1")
mount -t tmpfs tmpfs /tmp
printf "%s\n" "$wrapper" > /tmp/dfreerdp
cat > /tmp/recorder <<"END"
#!/bin/sh
for a in "$@"; do printf "[%s]" "$a"; done
END
chmod +x /tmp/recorder
# The hot-key watcher names the hot key it watches and runs the client.
cat > /tmp/rdp-hotkey <<"END"
#!/bin/sh
printf "[hotkey %s]" "$1"
shift
exec "$@"
END
chmod +x /tmp/rdp-hotkey
export PATH=/tmp:$PATH
got=$(XFREERDP=/tmp/recorder sh /tmp/dfreerdp -t 3390 -u "al ice" -p "p'"'"'w \$x" -g 1280x1024 \
    "--dfb:no-banner" "--dfb:mode=1280x1024" -a 32 -x l --rfx --ignore-certificate --no-tls --no-nla \
    --composition -d CORP --loadbalanceinfo "" --no-osb --no-bmp-cache --plugin rdpsnd --data alsa:hw:0,0 \
    feedback:0 -- --plugin drdynvc --data urbchan -- --dual --hotkey 2 --inactive 0 10.0.0.5)
want="[hotkey 2][/port:3390][/u:al ice][/p:p'"'"'w \$x][/size:1280x1024][/bpp:32][/rfx][/cert:ignore][-sec-nla][/d:CORP]"
want="$want[/load-balance-info:][-bitmap-cache][/sound:sys:alsa][/dvc:urbchan][/multimon][/v:10.0.0.5]"
[ "$got" = "$want" ] || { echo "got  $got"; echo "want $want"; exit 1; }
[ "$(cat /tmp/dfreerdp_info)" = "Server:10.0.0.5" ] || { echo "report: $(cat /tmp/dfreerdp_info)"; exit 1; }
got=$(XFREERDP=/tmp/recorder sh /tmp/dfreerdp -g 800x600 "--dfb:no-banner --dfb:mode=800x600" -o 10.0.0.6)
[ "$got" = "[hotkey 0][/size:800x600][/audio-mode:1][/v:10.0.0.6]" ] || { echo "got $got"; exit 1; }
# xfreerdp exit code -> the appliance client exit code of the same meaning.
printf "#!/bin/sh\nexit \$CODE\n" > /tmp/ends
chmod +x /tmp/ends
for pair in 0:0 2:0 11:11 12:12 145:11 1:132 3:142 5:146 7:143 155:143 9:147 132:140 154:140 133:139 \
        131:132 147:131 143:131 128:148 138:148 255:255 33:33; do
    status=0
    CODE=${pair%%:*} XFREERDP=/tmp/ends sh /tmp/dfreerdp 10.0.0.7 >/dev/null || status=$?
    [ "$status" = "${pair#*:}" ] || { echo "xfreerdp ${pair%%:*}: ended $status, want ${pair#*:}"; exit 1; }
done
echo ok
' wrapper "$wrapper"
