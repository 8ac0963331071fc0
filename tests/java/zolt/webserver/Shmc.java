package zolt.webserver;

/** Reader registration and the node's configuration and statistics through the native library. */
public class Shmc {
  public static native int register();
  public static native int exit();
  public static native int getNodePort();
  public static native int getPort();
  public static native int getZsvPort();
  public static native int getSSL();
  public static native int getNodeCount();
  public static native int getNodeKIV();
  public static native int getKIVStatus(int kiv);
  public static native int getStartspri(int kiv);
  public static native int getStarti(int svr);
  public static native int getEndi(int svr);
  public static native int getMaxPro(int svr);
  public static native int getMinPro(int svr);
  public static native int getStatus(int slot);
  public static native int getCount(int slot);
  public static native float getAvg(int slot);
  public static native byte[] getSvrName(int svr);
  public static native byte[] getJNINodeName();
}
