package zolt.webserver;

import java.nio.charset.StandardCharsets;

/**
 * Calls the native methods named by its arguments, in order, and prints one line per call:
 * "op=result". An argument is an operation, optionally followed by ":" and its integer or text
 * argument; "svrboot-null" and "svrdown-null" pass a null name.
 */
public class AdminProbe {
  static String text(byte[] b) {
    if (b == null) return "null";
    int n = 0;
    while (n < b.length && b[n] != 0) n++;
    return new String(b, 0, n, StandardCharsets.ISO_8859_1) + "/" + b.length;
  }

  public static void main(String[] args) {
    System.loadLibrary("OrvaneAdmin");
    WebServerProxyImpl proxy = new WebServerProxyImpl();
    for (String a : args) {
      int colon = a.indexOf(':');
      String op = colon < 0 ? a : a.substring(0, colon);
      String arg = colon < 0 ? "" : a.substring(colon + 1);
      int i = 0;
      try { i = Integer.parseInt(arg); } catch (NumberFormatException e) { i = 0; }
      Object r;
      switch (op) {
        case "register": r = Shmc.register(); break;
        case "exit": r = Shmc.exit(); break;
        case "nodeport": r = Shmc.getNodePort(); break;
        case "port": r = Shmc.getPort(); break;
        case "zsvport": r = Shmc.getZsvPort(); break;
        case "ssl": r = Shmc.getSSL(); break;
        case "nodecount": r = Shmc.getNodeCount(); break;
        case "kiv": r = Shmc.getNodeKIV(); break;
        case "kivstatus": r = Shmc.getKIVStatus(i); break;
        case "startspri": r = Shmc.getStartspri(i); break;
        case "starti": r = Shmc.getStarti(i); break;
        case "endi": r = Shmc.getEndi(i); break;
        case "maxpro": r = Shmc.getMaxPro(i); break;
        case "minpro": r = Shmc.getMinPro(i); break;
        case "status": r = Shmc.getStatus(i); break;
        case "count": r = Shmc.getCount(i); break;
        case "avg": r = Shmc.getAvg(i); break;
        case "svrname": r = text(Shmc.getSvrName(i)); break;
        case "nodename": r = text(Shmc.getJNINodeName()); break;
        case "stenk": r = proxy.jnistenk(); break;
        case "svrboot": r = proxy.jnisvrboot(arg); break;
        case "svrboot-null": r = proxy.jnisvrboot(null); break;
        case "halst": r = proxy.jnihalst(); break;
        case "svrdown": r = proxy.jnisvrdown(arg); break;
        case "svrdown-null": r = proxy.jnisvrdown(null); break;
        case "down": r = proxy.jnidown(); break;
        default: r = "unknown operation"; break;
      }
      System.out.println(op + "=" + r);
      System.out.flush();
    }
  }
}
