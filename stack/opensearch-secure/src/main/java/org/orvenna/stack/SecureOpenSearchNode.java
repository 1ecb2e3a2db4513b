package org.orvenna.stack;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

import org.opensearch.common.settings.Settings;
import org.opensearch.env.Environment;
import org.opensearch.node.InternalSettingsPreparer;
import org.opensearch.node.Node;
import org.opensearch.plugins.Plugin;

/**
 * The secure stack's OpenSearch node: core with the security plugin and the
 * Netty4 transport it builds on, all from the class path (no distribution, no
 * plugins/ folder), the way the plugin's own integration tests run a node.
 *
 * <pre>
 *   java -cp launcher:core:plugin-jars org.orvenna.stack.SecureOpenSearchNode -Epath.home=DIR ...
 * </pre>
 *
 * The security settings (certificates, {@code nodes_dn}, {@code admin_dn})
 * are lists of distinguished names, which hold commas, so the stack script
 * writes them into {@code DIR/config/opensearch.yml}, which the node reads;
 * the ports and paths come as {@code -Ekey=value}. The plugin classes are
 * named, not imported: they come from the plugin's zip, not from a Maven
 * dependency. SIGTERM closes the node in order and the process exits 0.
 */
public final class SecureOpenSearchNode extends Node {
  private static final List<String> PLUGINS = List.of(
      "org.opensearch.transport.Netty4Plugin",
      "org.opensearch.security.OpenSearchSecurityPlugin");

  private SecureOpenSearchNode(Environment environment, List<Class<? extends Plugin>> plugins) {
    // The constructor that takes class-path plugins is protected: it is meant
    // for embedding, as here. The last argument keeps index settings that
    // only the node itself may set out of users' requests, as a real node does.
    super(environment, plugins, true);
  }

  public static void main(String[] args) throws Exception {
    Settings.Builder settings = Settings.builder()
        .put("discovery.type", "single-node")
        .put("network.host", "127.0.0.1")
        .put("cluster.name", "orvenna-stack")
        .put("node.name", "stack-node")
        // A nearly full disk must not turn the test indices read-only.
        .put("cluster.routing.allocation.disk.threshold_enabled", false);
    for (String arg : args) {
      int eq = arg.indexOf('=');
      if (!arg.startsWith("-E") || eq < 3) {
        System.err.println("secure-opensearch-node: expected -Ekey=value, got " + arg);
        System.exit(2);
      }
      settings.put(arg.substring(2, eq), arg.substring(eq + 1));
    }
    String home = settings.get("path.home");
    if (home == null) {
      System.err.println("secure-opensearch-node: -Epath.home=DIR is required");
      System.exit(2);
    }
    for (String folder : new String[] {"modules", "plugins", "config"}) {
      Files.createDirectories(Path.of(home, folder));
    }

    List<Class<? extends Plugin>> plugins = new ArrayList<>();
    for (String name : PLUGINS) {
      plugins.add(Class.forName(name).asSubclass(Plugin.class));
    }
    Environment environment = InternalSettingsPreparer.prepareEnvironment(
        settings.build(), Collections.emptyMap(), Path.of(home, "config"), () -> "stack-node");
    SecureOpenSearchNode node = new SecureOpenSearchNode(environment, plugins);

    CountDownLatch closed = new CountDownLatch(1);
    Runtime.getRuntime().addShutdownHook(new Thread(() -> {
      try {
        node.close();
        node.awaitClose(20, TimeUnit.SECONDS);
      } catch (Exception e) {
        System.err.println("secure-opensearch-node: closing: " + e);
      } finally {
        closed.countDown();
      }
    }, "stack-node-close"));

    node.start();
    System.out.println("secure-opensearch-node: started");
    // The node's own threads are daemons: the main thread keeps the process
    // up until the shutdown hook has closed it.
    closed.await();
  }
}
