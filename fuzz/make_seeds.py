#!/usr/bin/env python3
"""Writes the seed corpora fuzz/corpus/<target>/ from the cases of the test suites.

Each seed is named after the SHA-1 of its bytes, as libFuzzer names what it finds, so running
this again adds nothing twice. Run from anywhere: python3 fuzz/make_seeds.py
"""
import hashlib
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)


def fcs16(data):
    fcs = 0xFFFF
    for b in data:
        fcs ^= b
        for _ in range(8):
            fcs = (fcs >> 1) ^ 0x8408 if fcs & 1 else fcs >> 1
    return fcs


def orv(ppp):
    return bytes([0xC7, 0x00]) + struct.pack(">H", len(ppp)) + ppp


def hdlc(ppp):
    lcp = len(ppp) >= 4 and ppp[2:4] == b"\xc0\x21"
    fcs = (~fcs16(ppp)) & 0xFFFF
    out = bytearray([0x7E])
    for b in ppp + bytes([fcs & 0xFF, fcs >> 8]):
        if b in (0x7E, 0x7D) or (lcp and b < 0x20):
            out += bytes([0x7D, b ^ 0x20])
        else:
            out.append(b)
    out.append(0x7E)
    return bytes(out)


def control(protocol, code, ident, data=b""):
    return b"\xff\x03" + struct.pack(">H", protocol) + bytes([code, ident]) + struct.pack(">H", len(data) + 4) + data


LCP, IPCP, IPV6CP = 0xC021, 0x8021, 0x8057
MRU = b"\x01\x04\x05\xdc"
MAGIC = b"\x05\x06\x12\x34\x56\x78"
PFC_ACFC = b"\x07\x02\x08\x02"
ADDR = b"\x03\x06\x0a\x00\x00\x01"
IFACE = b"\x01\x0a\x02\x11\x22\xff\xfe\x33\x44\x55"
PPP_FRAMES = [
    control(LCP, 1, 1, MRU + MAGIC + PFC_ACFC),
    control(LCP, 2, 1, MRU + MAGIC),
    control(LCP, 3, 2, b"\x01\x04\x05\x78"),
    control(LCP, 4, 3, PFC_ACFC),
    control(LCP, 4, 4, b"\x01\x02"),  # option shorter than its header
    control(LCP, 9, 5, b"\x00\x00\x00\x00hello"),
    control(LCP, 11, 6, b"\x00\x00\x00\x00"),
    control(LCP, 5, 7),
    control(LCP, 7, 8, b"\x0c\x01\x00\x04"),
    control(LCP, 8, 9, b"\x80\x57\x01\x01\x00\x04"),
    control(IPCP, 1, 1, ADDR),
    control(IPCP, 3, 2, b"\x03\x06\x0a\x00\x00\x02\x81\x06\x0a\x00\x00\x35"),
    control(IPCP, 2, 1, b"\x03\x06\x00\x00\x00\x00"),
    control(IPV6CP, 1, 1, IFACE),
    control(IPV6CP, 3, 1, IFACE),
    b"\xff\x03\x00\x21" + b"\x45" + b"\x00" * 19,
    b"\x21\x45" + b"\x00" * 19,  # compressed address/control and protocol
    b"\xff\x03\x00\x57" + b"\x60" + b"\x00" * 39,
    b"\xff\x03\x80\xfd\x01\x01\x00\x04",  # a protocol the link does not know
    control(LCP, 1, 1, b"\x01\x04\x05"),  # length field beyond the data
]

# --- text parsers -------------------------------------------------------------------------------

for s in ["", "f", "fo", "foo", "foobar", "Zm9vYmFy", "Zm9v\r\nYmE=", "TWFu", "////", "A", "AB==", "w6k=",
          "S3cr3t&pw=\u00e9"]:
    put("base64", s)
put("base64", bytes(range(256)))

for s in ["https://gw.example/my.logon.php3", "http://h?x=1", "https://h#frag", "https://user:pw@[::1]:8443/path",
          "ftp://host:21/pub", "file:///c:/dir/file", "file://server/share", "HTTPS://H:99999/", "http://h:0x50/",
          "  https://gw.example:443  ", "https://", "gopher://x/"]:
    put("url", s)

for s in ["192.168.1.1", " 192. 168.\t1. 1", "010.001.000.009", "256.1.1.1", "1.2.3", "1.2.3.4.5", "255.255.255.0",
          "24", "33", "255.0.255.0", "fe80::1", "::", "::1", "1::2::3", "2001:db8:0:0:0:0:0:1",
          "ffff:ffff:ffff:ffff::", "64", "129", "10.0.0.0/255.0.0.0", "10.0.0.0/8", "fd00::/8", "fd00::/ffff::",
          "1.2.3.4/", "/24"]:
    put("ip", s)
put("ip", b"\xff" * 8 + b"\xfe" + b"\x00" * 7)

for s in ["HTTP/1.0 200 OK\r\nA: 1\r\nB:two \r\n\r\n", "http/1.1 504 gateway timeout\r\n\r\n",
          "HTTP/1.0 200 OK\r\nnothing here\r\nK: v:w\r\n\r\n", "HTTP/1.0 302 Found\nLocation: /x\n\n",
          "HTTP/1.0 200 OK\r\nA: 1\r\n\r\nBody: no\r\n", "HTTP/1.0   404\r\n\r\n", "HTTP/1.0 200 OK\r\nX-Long: aaa",
          "HTTP/1.0 2000 OK\r\n\r\n", "HTTP/1.0 99999999999999999999\r\n\r\n", "HTTP/1.0 099 x\r\n\r\n",
          "HTTP/1.0 OK\r\n\r\n", "HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\ngZiP: yes\r\nGZIP: no\r\n\r\n"]:
    put("http_header", s)

for s in ["0token\n<data><token>abc</token></data>",
          "1name\n<parameters><name>a</name><value>1</value><name>b</name><value>2</value></parameters>",
          "0form\n<form id=\"auth_form\" action=\"/my.logon.php3\">x</form>",
          "0a\n</a><a>x</a>", "0DNS0\n<DNS0>10.0.0.53</DNS0>", "2v\n<v>1</v><v>2</v>", "0\n<></>"]:
    put("getnode", s)

FAVORITES = """<?xml version="1.0" encoding="utf-8"?>
<res><favorites type="VPN">
  <favorite id="1"><name>/Common/na_main</name><caption>Main network</caption><params>resourcename=/Common/na_main</params></favorite>
  <favorite id="2"><caption>Unnamed</caption><params>x=1</params></favorite>
  <favorite id="3"><name>/Common/na_lab</name><caption>Lab &amp; test</caption><params>resourcename=/Common/na_lab</params><name>/Common/na_lab2</name></favorite>
</favorites></res>"""
for s in [FAVORITES, "<favorites type=\"VPN\"></favorites>",
          "<a><b><favorites type=\"VPN\"><x><params>p</params><name>n</name></x></favorites></b>"
          "<favorites type=\"VPN\"><x><name>ignored</name></x></favorites></a>",
          "<favorites type=\"vpn\"><f><name>n</name></f></favorites>", "<favorites><f><name>n</name></f></favorites>",
          "<resources/>", "<favorites type=\"VPN\"><f>", "<favorites type=\"VPN\"><f><name><![CDATA[a&b]]>&#x41;</name></f></favorites>"]:
    put("favorites", s)

PARAMS = """<?xml version="1.0"?><favorite><object>
<DNS0>10.0.0.53,10.0.0.54;10.0.0.55</DNS0>
<WINS0></WINS0>
<DNSSuffix0>corp.example,lab.example</DNSSuffix0>
<ClientProxy0>YES</ClientProxy0>
<AutoconfigUrl0>http://wpad/wpad.dat</AutoconfigUrl0>
<ProxyHost0>proxy.corp</ProxyHost0>
<ProxyPort0>3128</ProxyPort0>
<ProxyExclusion0>*.corp;10.*</ProxyExclusion0>
<UseDefaultGateway0>0</UseDefaultGateway0>
<SplitTunneling0>2</SplitTunneling0>
<LAN0>10.0.0.0/255.0.0.0 192.168.10.0/255.255.255.0</LAN0>
<DNS_SPLIT0>corp.example,*.lab</DNS_SPLIT0>
<IPV6_0>1</IPV6_0>
<LAN6_0>fd00::/8</LAN6_0>
<DNS6_0>fd00::53,fd00::54</DNS6_0>
<GzipDeflate0>Yes</GzipDeflate0>
<hdlc_framing>NO</hdlc_framing>
<tunnel_port_dtls>4433</tunnel_port_dtls>
<TrafficControl0>&lt;tc a=&apos;1&apos; b=&quot;2&quot;&gt;&amp;lt;</TrafficControl0>
</object></favorite>"""
for s in [PARAMS, "200\nSet-Cookie: ZEVIvuvuvi=deleted; path=/\n\n" + PARAMS, "302\nLocation: https://other/x\n\n",
          "404\n\nnot found", "<DNS0> , ;1.1.1.1</DNS0><WINS0>a  b</WINS0>"]:
    put("connection_params", s)

# --- framing ------------------------------------------------------------------------------------

# hdlc: [output size][split] PPP frame / stream
for ppp in PPP_FRAMES[:6]:
    put("hdlc", bytes([0xF0, 3]) + ppp)
put("hdlc", bytes([0xF0, 0]) + b"".join(hdlc(p) for p in PPP_FRAMES[:4]))
put("hdlc", bytes([0x10, 1]) + b"\x00\x01" + hdlc(PPP_FRAMES[5]) + b"\x7e\x7e\x7d\x7e" + hdlc(PPP_FRAMES[10])[:-1])

# orv_reader: [mode][output size][chunk] stream
HDLC_STREAM = b"junk" + b"".join(hdlc(p) for p in PPP_FRAMES)
FAST_STREAM = b"".join(orv(p) for p in PPP_FRAMES)
put("orv_reader", bytes([0x00, 0xF0, 0x00]) + HDLC_STREAM)
put("orv_reader", bytes([0x02, 0xF0, 0x02]) + HDLC_STREAM)
put("orv_reader", bytes([0x01, 0xF0, 0x03]) + FAST_STREAM)
put("orv_reader", bytes([0x03, 0x08, 0x00]) + FAST_STREAM + b"\xc7\x01\x00\x00" + orv(b"\x00" * 300))
put("orv_reader", bytes([0x0D, 0xF0, 0x01]) + b"\xc7\x00\x00\x10" + FAST_STREAM)

# packetizer: [mode][chunk][read size] stream
put("packetizer", bytes([0x00, 0x00, 0xF0]) + bytes([0x7E, 0x41, 0x42, 0x43, 0x7E, 0x7E, 0x44, 0x45, 0x7E]))
put("packetizer", bytes([0x00, 0x00, 0xF0]) + bytes([0x2A, 0x7E, 0x41, 0x7E]))
put("packetizer", bytes([0x00, 0x01, 0xF0]) + HDLC_STREAM)
put("packetizer", bytes([0x02, 0x00, 0x20]) + HDLC_STREAM)
put("packetizer", bytes([0x01, 0x00, 0xF0]) + FAST_STREAM)
put("packetizer", bytes([0x03, 0x02, 0x10]) + FAST_STREAM)

# tunnel_reply: [chunk] reply
for s in [b"HTTP/1.0 200 OK\r\nX-VPN-client-IP: 10.0.0.2\r\nX-VPN-server-IP: 10.0.0.1\r\ngzip: yes\r\n\r\n" + FAST_STREAM[:40],
          b"HTTP/1.1 200 OK\nX-VPN-client-IPv6:  fe80::2 \n\n", b"HTTP/1.0 504 Gateway Timeout\r\n\r\n",
          b"HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n<html>moved</html>", b"HTTP/1.0 200 OK\r\nA: b\r\n",
          b"HTTP/1.0 200 OK\r\n" + b"X: " + b"a" * 2100]:
    put("tunnel_reply", bytes([0x10]) + s)
    put("tunnel_reply", bytes([0x00]) + s)

# ppp: [mode] then records of [control][length][PPP frame]


def records(frames, control=0):
    out = bytearray()
    for f in frames:
        out += bytes([control, len(f)]) + f
    return bytes(out)


put("ppp", bytes([0x00]) + records(PPP_FRAMES[:3] + PPP_FRAMES[10:13]))
put("ppp", bytes([0x02]) + records([PPP_FRAMES[0], PPP_FRAMES[1], PPP_FRAMES[10], PPP_FRAMES[13], PPP_FRAMES[14]]))
put("ppp", bytes([0x01]) + records(PPP_FRAMES))
put("ppp", bytes([0x03]) + records(PPP_FRAMES, 0x0C))
put("ppp", bytes([0x0D]) + records([PPP_FRAMES[5], PPP_FRAMES[15], PPP_FRAMES[16], PPP_FRAMES[17]], 0x08))
put("ppp", bytes([0x01]) + bytes([0x01, 0x0C]) + orv(PPP_FRAMES[5])[:12] + bytes([0x01, 0x04]) + b"\xc7\x00\x00\x00")

# gateway_tunnel: [mode] then records of [length][stream bytes] from the client
CLIENT_LCP = control(LCP, 1, 1, b"\x02\x06\x00\x00\x00\x00" + PFC_ACFC)
GATEWAY_LCP_ACK = control(LCP, 2, 1, MRU)
CLIENT_IPCP = control(IPCP, 1, 2, b"\x03\x06\x00\x00\x00\x00")
CLIENT_IPV6CP = control(IPV6CP, 1, 3, b"\x01\x0a" + bytes(8))
PING = b"\x00\x21" + bytes([0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0x66, 0xD2, 10, 0, 0, 2, 10, 0, 0, 1,
                             8, 0, 0xF7, 0xFD, 0, 1, 0, 1])
for mode, frame in ((0x00, hdlc), (0x01, orv), (0x03, orv), (0x06, hdlc), (0x09, orv)):
    stream = b"".join(frame(f) for f in (CLIENT_LCP, GATEWAY_LCP_ACK, CLIENT_IPCP, CLIENT_IPV6CP,
                                         b"\xff\x03" + PING, control(LCP, 9, 4, b"\x00\x00\x00\x00ping")))
    out = bytearray([mode])
    for i in range(0, len(stream), 40):
        chunk = stream[i:i + 40]
        out += bytes([len(chunk)]) + chunk
    put("gateway_tunnel", bytes(out))

# gateway_http: [piece size] request
for r in [b"GET /my.logon.php3?outform=xml&client_version=2.0&get_token=1&unique=0011223344556677 HTTP/1.0\r\n\r\n",
          b"GET /my.logon.php3?outform=xml&client_version=2.0&pre_inspection=c2Vzc2lvbj0mdG9rZW49eA==&check=1 HTTP/1.0\r\n\r\n",
          b"POST /my.activation.php3 HTTP/1.1\r\nContent-Length: 35\r\n\r\nusername=alice&password=%73ecret&x",
          b"GET /my.policy?ticket=00 HTTP/1.0\r\n\r\n",
          b"GET /vdesk/vpn/index.php3?outform=xml&client_version=2.0 HTTP/1.0\r\n\r\n",
          b"GET /vdesk/vpn/connect.php3?resourcename=/Common/na&outform=xml HTTP/1.0\r\n\r\n",
          b"GET /vdesk/hangup.php3 HTTP/1.0\r\nCookie: ZEVIvuvuvi=x; VHOST=v\r\n\r\n",
          b"GET /myvpn?sess=abc&hdlc_framing=no&ipv4=yes&ipv6=yes HTTP/1.0\r\nHost: h\r\n\r\n"]:
    put("gateway_http", bytes([7]) + r)
    put("gateway_http", bytes([255]) + r)


# TUN offload frames: MTU (2 bytes), then a virtio-net header and an IP packet.
def gso_seed(version, protocol, gso_type, gso_size, payload):
    ihl = 20 if version == 4 else 40
    l4 = bytearray(20 if protocol == 6 else 8)
    if protocol == 6:
        l4[12] = 0x50
        l4[13] = 0x18
    packet_length = ihl + len(l4) + payload
    if version == 4:
        ip = bytearray(20)
        ip[0] = 0x45
        struct.pack_into(">H", ip, 2, packet_length)
        ip[8], ip[9] = 64, protocol
        ip[12:20] = bytes([10, 0, 0, 1, 10, 0, 0, 2])
    else:
        ip = bytearray(40)
        ip[0] = 0x60
        struct.pack_into(">H", ip, 4, packet_length - 40)
        ip[6], ip[7] = protocol, 64
    header = struct.pack("<BBHHHH", 1, gso_type, ihl + len(l4), gso_size, ihl, 16 if protocol == 6 else 6)
    return struct.pack(">H", 1500 - 68) + header + bytes(ip) + bytes(l4) + bytes(range(256)) * (payload // 256) + bytes(payload % 256)


put("gso", gso_seed(4, 6, 1, 1460, 5000))
put("gso", gso_seed(6, 6, 4, 1440, 3000))
put("gso", gso_seed(4, 17, 5, 1200, 2500))
put("gso", gso_seed(6, 17, 0, 0, 300))
