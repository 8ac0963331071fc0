# Orvane sample configuration: one node on the loopback interface.
#
# Every path lies under the installation directory ORVANEDIR, so the file works wherever the
# system is installed. The node is matched to the machine by its NodeName, which takes the
# short host name from $NODENAME; the node therefore runs on any host without editing.
#
# Compile it with:   gramc -i orvane.m      (the file lies in $ORVANEDIR/config)
# scripts/run lays out a run directory with this file, the sample site (examples/site) as
# $ORVANEDIR/docs, a free port and a free ShmKey range, and boots it.

*DOMAIN
orvane      DomainID = 0,
            NLiveInq = 30

*NODE
node1       NodeName = "$NODENAME",
            OrvaneDir = "$ORVANEDIR",
            DocRoot = "$ORVANEDIR/docs",
            AppDir = "$ORVANEDIR/appbin",
            PathDir = "$ORVANEDIR/path",
            UsrLogDir = "$ORVANEDIR/log/usr",
            ShmKey = 37120,
            Kiv = 2,
            Listen = "127.0.0.1:8080",
            IndexName = "index.html, index.htm",
            Options = "INDEX",
            DirIndex = "listing",
            Logging = "access",
            SysLog = "syslog",
            ErrorLog = "errlog",
            MimetypesConfig = "",
            KeepAlive = Y,
            KeepAliveTimeout = 60,
            TimeOut = 300,
            CacheEntry = 4096,
            MaxCacheMemorySize = 256,
            CacheMaxFileSize = 65536

# Requests for www.localhost are served from a document tree of their own.
*VHOST
local       HostName = "www.localhost",
            Listen = "127.0.0.1:8080",
            DocRoot = "$ORVANEDIR/docs/local",
            IndexName = "index.html"

# CGI programs run by a server group of CGI server processes.
*SVRGROUP
cgigrp      SvrType = CGI

*SERVER
cgisvr      SvgName = cgigrp,
            MinProc = 1,
            MaxProc = 4

*URI
cgibin      URI = "/cgi-bin/",
            SvrType = CGI,
            Match = "prefix"
static      URI = "/static/",
            SvrType = HTML,
            Match = "prefix"

# A directory without an index page is answered with a listing of its files.
*DIRINDEX
listing     Options = "FANCY, EncodeURL",
            Ignore = "*~"

# Files under docs/private/ ask for a user name and password (HTTP Basic). The user file holds
# "user:hash:" lines; scripts/run writes it with an $apr1$ hash made at start-up.
*DIRECTORY
private     Directory = "$ORVANEDIR/docs/private/",
            AuthentName = "members"

*AUTHENT
members     Type = BASIC,
            UserFile = "$ORVANEDIR/config/members.passwd"

*EXT
cgi         Extension = "cgi",
            MimeType = "application/x-httpd-cgi",
            SvrType = CGI
txt         Extension = "txt",
            MimeType = "text/plain"
css         Extension = "css",
            MimeType = "text/css"

*LOGGING
access      FileName = "$ORVANEDIR/log/access_%Y%%M%%D%.log",
            Format = "combined"
syslog      FileName = "$ORVANEDIR/log/system_%Y%%M%%D%.log",
            Format = "SYSLOG"
errlog      FileName = "$ORVANEDIR/log/error_%Y%%M%%D%.log",
            Format = "ERROR"

# With the cache keys above, the keys of docs/guide.md "Running it fast": access lines are written
# off the event loop, TLS handshakes run on it, and files of 64 KB or more go out by sendfile on
# plain HTTP/1. The listener hands connections to the handlers (ReusePortFlag left at N), each to
# the least loaded one.
*KIV_THREAD
node1       WorkerThreads = 4,
            AccessLogThread = Y,
            SslHandshakeByWorker = N,
            SendfileThreshold = 65536
