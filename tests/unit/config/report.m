*DOMAIN
dom1  MaxSvc = 31

*NODE
node1  Kiv = 1, ShmKey = 40960, OrvaneDir = "/srv/ov", Port = "8080", ListenBacklog = 511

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
