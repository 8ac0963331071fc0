*DOMAIN
dom1  MaxSvc = 31

*NODE
node1  SysLog = "sys1", Kiv = 1, ShmKey = 40960, OrvaneDir = "/srv/ov", Port = "8080", ListenBacklog = 511

*KIV_THREAD
kt  WorkerThreads = 2

*SVRGROUP
g1  SvrType = CGI

*SERVER
s1  SvgName = g1, Options = "Cache, -Cache"
s2  SvgName = g1, MinProc = 2

*TCPGW
gw1 Listen = "127.0.0.1:9001", ServerAddress = "127.0.0.1:9002"
gw2 Listen = "127.0.0.1:9003", ServerAddress = "127.0.0.1:9004, 127.0.0.1:9005"

*DISK_CACHE
dc1 CacheRoot = "/tmp/dc", MaxFileSize = 5000000000

*ADMIN
adm1 Listen = "127.0.0.1:9100", AllowIp = "127.0.0.1, 10.0.0.0/8"

*VHOST
vh1 HostName = "a.example", HostAlias = "a1.example, a2.example", Listen = "127.0.0.1:8080", DocRoot = "/srv/a", ServiceOrder = "ext,uri"
vh2 HostName = "b.example", Listen = "127.0.0.1:8080", DocRoot = "/srv/b"

*SERVICE
svc1 SvrName = s1, Priority = 3, SvcTime = 30
svc2 SvrName = s2

*URI
u1 URI = "/cgi/", SvrType = CGI, SvcName = svc1, Match = "prefix", Ext = "cgi", Ext = "pl", AccessName = acc1
u2 URI = "/old/", Redirect = "http://new.example/", RedirectStatus = "301", SvrType = HTML

*EXT
e1 Extension = "xyz", MimeType = "text/xyz", SvrType = CGI, SvcName = svc2
e2 Extension = "abc", MimeType = "text/abc", Match = "regexp", RegExp = "^/a.*"

*DIRECTORY
d1 Directory = "/srv/ov/docs/x", DefaultMimetype = "text/plain", Options = "Cache", ErrorDocument = "ed1"
d2 Directory = "/srv/ov/docs/y"

*ALIAS
al1 URI = "/icons/", RealPath = "/srv/ov/icons/"
al2 URI = "/img/", RealPath = "/srv/ov/img/"

*LOGGING
log1 FileName = "/tmp/l1.log", Format = "combined", Option = "Sync, Env=LANG", ExcludeByExt = "gif, png", LogHandler = "lh1"
log2 FileName = "/tmp/l2.log", RotateBySeconds = 3600, Format = "common"
sys1 FileName = "/tmp/sys.log", Format = "SYSLOG"

*LOGHANDLER
lh1 ServerAddress = "127.0.0.1:9200", Protocol = "http", Resource = "/logs"

*USERLOGFORMAT
ulf1 Format = "%h %r"
ulf2 Format = "%h"

*ACCESS
acc1 Method = "GET, POST", Order = "allow,deny", Allow = "10.0.0.0/8", Deny = "all"
acc2 Allow = "127.0.0.1"

*AUTHENT
at1 Type = "Basic", UserFile = "/srv/ov/users", AccessName = acc2

*ERRORDOCUMENT
ed1 Status = 404, Url = "/404.html"

*EXPIRES
ex1 ExpiresTime = "A3600", MimeType = "image/png"

*DIRINDEX
di1 Options = "FANCY", Ignore = "*.bak", HeaderFile = "HEADER"

*FILTER
f1 RealPath = "/etc/passwd"

*HEADERS
h1 Action = "AddResponse", FieldName = "X-One", FieldValue = "1"
h2 Action = "UnsetResponse", FieldName = "Server", StatusCode = "404, 500"

*SSL
ssl1 CertificateFile = "/srv/ov/c1.pem, /srv/ov/c2.pem", CertificateKeyFile = "/srv/ov/k1.pem, /srv/ov/k2.pem", Protocols = "TLSv1.2, TLSv1.3", PassPhraseDialog = "exec:/srv/ov/pp"
ssl2 CertificateFile = "/srv/ov/c3.pem", CertificateKeyFile = "/srv/ov/k3.pem"

*PROXY_SSL
ps1 Verify = 0, VerifyDepth = 4, Protocols = "TLSv1.2"
ps2 Verify = 1, CACertificateFile = "/srv/ov/ca.pem"

*REVERSE_PROXY_GROUP
rpg1 PathPrefix = "/app/", ServerPathPrefix = "/", Headers = "h1", SetSslSni = "app.example", VhostName = "vh1",
     RewriteRedirect = "http://app.internal/ /app/", RewriteCookiePath = "/ /app/",
     RewriteCookieDomain = "app.internal front.example"

*REVERSE_PROXY
rp1 ServerAddress = "127.0.0.1:9300", PathPrefix = "/api/", ServerPathPrefix = "/", ProxySslFlag = Y, ProxySslName = ps1
rp2 ServerAddress = "127.0.0.1:9301", PathPrefix = "/app/", ServerPathPrefix = "/", ReverseProxyGroupName = rpg1

*PRECEDING_COMMAND
.kiv Command = "/usr/bin/nice -n 5"

*LOGLEVEL
.kiv Level = DEBUG

*PLUGIN
pl1 RealPathForKIV = "/etc/passwd", Type = "WEBSOCKET", PathPrefix = "/ws/", UserKey = "uid"

*APIGW
ag1 ScriptEngine = "js", MinApiServerConnections = 2, Headers = "h1"

*IPGROUP
ipg1 IP = "10.0.0.1, 10.0.0.2"
