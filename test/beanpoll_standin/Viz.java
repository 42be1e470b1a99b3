package org.zephrel.beanpoll;

import java.io.*;
import java.net.*;
import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.security.KeyStore;
import java.security.cert.CertificateFactory;
import java.util.*;
import javax.net.ssl.*;

/**
 * A stand-in for the Java metrics fetcher, for the tests that start it under
 * a real JVM. Does what standin.py does (same records, same control file):
 * reads the JMX configurations over the local API with the token of
 * SESSION_TOKEN (TLS verified against the API's certificate) until nothing
 * changed, posts a status, sends statsd lines over UDP to its reporter.
 */
public final class Viz {
  private static PrintWriter rec;

  private static void record(String... parts) {
    rec.println(String.join(" ", parts));
    rec.flush();
  }

  private static String opt(String[] args, String name) {
    for (int i = 0; i + 1 < args.length; i++) if (args[i].equals(name)) return args[i + 1];
    return "";
  }

  private static SSLSocketFactory trusting(Path cert) throws Exception {
    KeyStore ks = KeyStore.getInstance(KeyStore.getDefaultType());
    ks.load(null, null);
    try (InputStream in = Files.newInputStream(cert)) {
      ks.setCertificateEntry("agent", CertificateFactory.getInstance("X.509").generateCertificate(in));
    }
    TrustManagerFactory tmf = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
    tmf.init(ks);
    SSLContext ctx = SSLContext.getInstance("TLS");
    ctx.init(null, tmf.getTrustManagers(), null);
    return ctx.getSocketFactory();
  }

  private static String readAll(InputStream in) throws IOException {
    return in == null ? "" : new String(in.readAllBytes(), StandardCharsets.UTF_8);
  }

  public static void main(String[] args) throws Exception {
    Path dir = Paths.get(System.getenv("BEANPOLL_STANDIN_DIR"));
    int n = 1;
    Path mine;
    while (true) {
      mine = dir.resolve("launch-" + n + ".txt");
      try {
        Files.createFile(mine);
        break;
      } catch (FileAlreadyExistsException e) {
        n++;
      }
    }
    rec = new PrintWriter(Files.newBufferedWriter(mine, StandardCharsets.UTF_8));
    record("PID", Long.toString(ProcessHandle.current().pid()));
    // The whole command line, the JVM's options included.
    String[] cmdline = new String(Files.readAllBytes(Paths.get("/proc/self/cmdline")), StandardCharsets.UTF_8).split("\0");
    for (int i = 1; i < cmdline.length; i++) record("ARG", cmdline[i]);
    for (String e : new String(Files.readAllBytes(Paths.get("/proc/self/environ")), StandardCharsets.UTF_8).split("\0")) {
      if (e.startsWith("SESSION_TOKEN=")) record("TOKEN", e.substring("SESSION_TOKEN=".length()));
    }
    String command = args[args.length - 1];
    String reporter = opt(args, "--reporter");
    String token = System.getenv("SESSION_TOKEN");
    Path certDir = Paths.get(System.getenv("BEANPOLL_STANDIN_CERTDIR"));
    long parent = ProcessHandle.current().parent().map(ProcessHandle::pid).orElse(0L);
    Path cert = certDir.resolve("ipc_cert." + parent + ".pem");
    if (!Files.exists(cert)) cert = certDir.resolve("ipc_cert.pem");
    SSLSocketFactory tls = trusting(cert);
    String base = "https://" + opt(args, "--ipc_host") + ":" + opt(args, "--ipc_port") + "/agent/jmx";
    long ts = 0;
    long deadline = System.nanoTime() + 20_000_000_000L;
    int checks = 0;
    while (System.nanoTime() < deadline) {
      HttpsURLConnection c = (HttpsURLConnection) new URL(base + "/configs?timestamp=" + ts).openConnection(Proxy.NO_PROXY);
      c.setSSLSocketFactory(tls);
      c.setRequestProperty("Authorization", "Bearer " + token);
      int code = c.getResponseCode();
      String body = readAll(code >= 400 ? c.getErrorStream() : c.getInputStream());
      record("CONFIGS", Integer.toString(code), body);
      if (code != 200) break;
      int at = body.lastIndexOf("\"timestamp\":");
      ts = Long.parseLong(body.substring(at + 12, body.indexOf('}', at)).trim());
      checks = body.split("\"check_name\"", -1).length - 1;
      Thread.sleep(300);
    }
    String status = "{\"info\":{\"version\":\"viz-standin\",\"runtime_version\":\"" + System.getProperty("java.version")
        + "\"},\"checks\":{\"initialized_checks\":{\"tomcat\":[{\"instance_name\":\"jvm-standin\",\"metric_count\":" + checks
        + "}]},\"failed_checks\":{}},\"timestamp\":" + System.currentTimeMillis() + ",\"errors\":0}";
    HttpsURLConnection p = (HttpsURLConnection) new URL(base + "/status").openConnection(Proxy.NO_PROXY);
    p.setSSLSocketFactory(tls);
    p.setRequestMethod("POST");
    p.setDoOutput(true);
    p.setRequestProperty("Authorization", "Bearer " + token);
    p.setRequestProperty("Content-Type", "application/json");
    try (OutputStream o = p.getOutputStream()) {
      o.write(status.getBytes(StandardCharsets.UTF_8));
    }
    record("STATUS", Integer.toString(p.getResponseCode()));

    List<String> control = new ArrayList<>();
    for (String l : Files.readAllLines(dir.resolve("control.txt"))) if (!l.isBlank()) control.add(l);
    String[] spec = control.get(Math.min(n, control.size()) - 1).trim().split("\\s+");
    int exit = Integer.parseInt(spec[0]);
    Thread.sleep(Long.parseLong(spec[1]));
    boolean hold = spec[2].equals("1");
    System.out.println("viz standin " + command + " launch " + n);
    do {
      send(reporter, "standin.jmx.value:" + n + "|g|#launch:" + n + ",runtime:jvm");
      if (hold) Thread.sleep(500);
    } while (hold);
    System.exit(exit);
  }

  private static void send(String reporter, String line) {
    if (!reporter.startsWith("statsd:") || reporter.startsWith("statsd:unix://")) return;
    String hp = reporter.substring("statsd:".length());
    int colon = hp.lastIndexOf(':');
    String host = hp.substring(0, colon).equals("localhost") ? "127.0.0.1" : hp.substring(0, colon);
    try (DatagramSocket s = new DatagramSocket()) {
      byte[] b = line.getBytes(StandardCharsets.UTF_8);
      s.send(new DatagramPacket(b, b.length, InetAddress.getByName(host), Integer.parseInt(hp.substring(colon + 1))));
    } catch (IOException e) {
      // the intake is not there yet
    }
  }
}
