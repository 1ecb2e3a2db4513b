package org.orvenna.stack;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

import org.elasticsearch.common.logging.LogConfigurator;
import org.elasticsearch.common.settings.Settings;
import org.elasticsearch.env.Environment;
import org.elasticsearch.node.ClasspathNode;
import org.elasticsearch.node.InternalSettingsPreparer;
import org.elasticsearch.node.Node;
import org.elasticsearch.plugins.Plugin;
import org.elasticsearch.transport.netty4.Netty4Plugin;

/**
 * One Elasticsearch 8 node for the local stack, run from the Maven jars
 * without a distribution: the server jar, the Netty4 transport module and
 * the stack's answer on "/"; no other module (no ingest processors, no data
 * stream APIs, no x-pack), since Maven Central serves none.
 *
 * <pre>
 *   java -cp ... org.orvenna.stack.ElasticsearchNode -Epath.home=DIR -Ehttp.port=P ...
 * </pre>
 *
 * The command line is the OpenSearch launchers': every {@code -Ekey=value}
 * becomes a node setting, {@code path.home} gets empty {@code modules/},
 * {@code plugins/} and {@code config/} folders, and SIGTERM closes the node
 * in order (exit status 0). The server's own logging is set up first, as its
 * bootstrap would; log4j reads the configuration the JVM names.
 */
public final class ElasticsearchNode {
  private static final List<Class<? extends Plugin>> PLUGINS = List.of(Netty4Plugin.class, RootEndpointPlugin.class);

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
        System.err.println("elasticsearch-node: expected -Ekey=value, got " + arg);
        System.exit(2);
      }
      settings.put(arg.substring(2, eq), arg.substring(eq + 1));
    }
    String home = settings.get("path.home");
    if (home == null) {
      System.err.println("elasticsearch-node: -Epath.home=DIR is required");
      System.exit(2);
    }
    for (String folder : new String[] {"modules", "plugins", "config"}) {
      Files.createDirectories(Path.of(home, folder));
    }
    LogConfigurator.configureESLogging();
    Environment environment = InternalSettingsPreparer.prepareEnvironment(
        settings.build(), Collections.emptyMap(), Path.of(home, "config"), () -> "stack-node");
    Node node = ClasspathNode.create(environment, PLUGINS);

    CountDownLatch closed = new CountDownLatch(1);
    Runtime.getRuntime().addShutdownHook(new Thread(() -> {
      try {
        node.close();
        node.awaitClose(20, TimeUnit.SECONDS);
      } catch (Exception e) {
        System.err.println("elasticsearch-node: closing: " + e);
      } finally {
        closed.countDown();
      }
    }, "stack-node-close"));

    node.start();
    System.out.println("elasticsearch-node: started");
    // The node's own threads are daemons: the main thread keeps the process
    // up until the shutdown hook has closed it.
    closed.await();
  }
}
