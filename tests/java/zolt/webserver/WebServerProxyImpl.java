package zolt.webserver;

/** Boot and stop of the node through the native-method library. */
public class WebServerProxyImpl {
  public native boolean jnistenk();
  public native boolean jnisvrboot(String name);
  public native boolean jnihalst();
  public native boolean jnisvrdown(String name);
  public native boolean jnidown();
}
