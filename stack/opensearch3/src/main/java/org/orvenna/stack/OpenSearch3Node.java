package org.orvenna.stack;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

import org.opensearch.Version;
import org.opensearch.common.settings.Settings;
import org.opensearch.env.Environment;
import org.opensearch.ingest.common.IngestCommonModulePlugin;
import org.opensearch.node.InternalSettingsPreparer;
import org.opensearch.node.Node;
import org.opensearch.plugins.PluginInfo;
import org.opensearch.transport.Netty4ModulePlugin;

/**
 * One OpenSearch 3 node for the local stack, run from the Maven jars without
 * an OpenSearch distribution, as OpenSearchNode runs a 2.x node. 3.x names
 * its classpath plugins by a PluginInfo (class name and versions) instead of
 * by class, and its Netty4 transport is Netty4ModulePlugin.
 *
 * <pre>
 *   java -cp ... org.orvenna.stack.OpenSearch3Node -Epath.home=DIR -Ehttp.port=P ...
 * </pre>
 *
 * The command line is the 2.x launcher's: every {@code -Ekey=value} becomes a
 * node setting, {@code path.home} gets empty {@code modules/}, {@code
 * plugins/} and {@code config/} folders, and SIGTERM closes the node in order
 * (exit status 0).
 */
public final class OpenSearch3Node extends Node {
  private static final List<PluginInfo> PLUGINS = List.of(
      classpathPlugin("transport-netty4", Netty4ModulePlugin.class),
      classpathPlugin("ingest-common", IngestCommonModulePlugin.class));

  private OpenSearch3Node(Environment environment) {
    // As in the 2.x launcher: the constructor for embedding, keeping the
    // node's private index settings out of users' requests.
    super(environment, PLUGINS, true);
  }

  private static PluginInfo classpathPlugin(String name, Class<?> plugin) {
    return new PluginInfo(name, name + " on the class path", Version.CURRENT.toString(),
        Version.CURRENT, Runtime.version().feature() + "", plugin.getName(),
        Collections.emptyList(), false);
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
    OpenSearch3Node node = new OpenSearch3Node(environment);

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
