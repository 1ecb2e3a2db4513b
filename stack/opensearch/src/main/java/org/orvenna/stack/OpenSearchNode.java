package org.orvenna.stack;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

import org.opensearch.common.settings.Settings;
import org.opensearch.env.Environment;
import org.opensearch.ingest.common.IngestCommonPlugin;
import org.opensearch.node.InternalSettingsPreparer;
import org.opensearch.node.Node;
import org.opensearch.plugins.Plugin;
import org.opensearch.transport.Netty4Plugin;

/**
 * One OpenSearch node for the local stack, run from the Maven jars without an
 * OpenSearch distribution: the HTTP and transport layers come from the Netty4
 * plugin and the ingest processors from the ingest-common module, both handed
 * to the node as classpath plugins because there is no modules/ folder to
 * find them in.
 *
 * <pre>
 *   java -cp ... org.orvenna.stack.OpenSearchNode -Epath.home=DIR -Ehttp.port=P ...
 * </pre>
 *
 * Every {@code -Ekey=value} becomes a node setting (the stack script passes the
 * ports, paths and the optional small write queue); the defaults below make a
 * single node on loopback. {@code path.home} gets empty {@code modules/},
 * {@code plugins/} and {@code config/} folders. SIGTERM closes the node in
 * order and the process exits 0.
 */
public final class OpenSearchNode extends Node {
  private static final List<Class<? extends Plugin>> PLUGINS =
      List.of(Netty4Plugin.class, IngestCommonPlugin.class);

  private OpenSearchNode(Environment environment) {
    // The constructor that takes classpath plugins is protected: it is meant
    // for embedding, as here. The last argument keeps index settings that
    // only the node itself may set out of users' requests, as a real node does.
    super(environment, PLUGINS, true);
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
        System.err.println("opensearch-node: expected -Ekey=value, got " + arg);
        System.exit(2);
      }
      settings.put(arg.substring(2, eq), arg.substring(eq + 1));
    }
    String home = settings.get("path.home");
    if (home == null) {
      System.err.println("opensearch-node: -Epath.home=DIR is required");
      System.exit(2);
    }
    for (String folder : new String[] {"modules", "plugins", "config"}) {
      Files.createDirectories(Path.of(home, folder));
    }

    Environment environment = InternalSettingsPreparer.prepareEnvironment(
        settings.build(), Collections.emptyMap(), Path.of(home, "config"), () -> "stack-node");
    OpenSearchNode node = new OpenSearchNode(environment);

    CountDownLatch closed = new CountDownLatch(1);
    Runtime.getRuntime().addShutdownHook(new Thread(() -> {
      try {
        node.close();
        node.awaitClose(20, TimeUnit.SECONDS);
      } catch (Exception e) {
        System.err.println("opensearch-node: closing: " + e);
      } finally {
        closed.countDown();
      }
    }, "stack-node-close"));

    node.start();
    System.out.println("opensearch-node: started");
    // The node's own threads are daemons: the main thread keeps the process
    // up until the shutdown hook has closed it.
    closed.await();
  }
}
