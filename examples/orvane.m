# Orvane sample configuration: one node on the loopback interface.
#
# Every path lies under the installation directory ORVANEDIR, so the file works wherever the
# system is installed. The node is matched to the machine by its NodeName, which takes the
# short host name from $NODENAME; the node therefore runs on any host without editing.
#
# Compile it with:   gramc -i orvane.m      (the file lies in $ORVANEDIR/config)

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
            Logging = "access",
            SysLog = "syslog",
            ErrorLog = "errlog",
            MimetypesConfig = "",
            KeepAlive = Y,
            KeepAliveTimeout = 60,
            TimeOut = 300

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

*KIV_THREAD
node1       WorkerThreads = 4
