package org.elasticsearch.node;

import java.util.List;

import org.elasticsearch.common.settings.Settings;
import org.elasticsearch.env.Environment;
import org.elasticsearch.plugins.ClasspathPluginsService;
import org.elasticsearch.plugins.Plugin;
import org.elasticsearch.plugins.PluginsService;

/**
 * Builds an Elasticsearch node whose plugins are classes on the class path.
 * Elasticsearch 8 builds a node through package-private steps (its service
 * provider, its construction), so this factory sits in that package.
 */
public final class ClasspathNode {
  private ClasspathNode() {}

  public static Node create(Environment environment, List<Class<? extends Plugin>> plugins) {
    NodeServiceProvider provider = new NodeServiceProvider() {
      @Override
      PluginsService newPluginService(Environment env, Settings settings) {
        return new ClasspathPluginsService(settings, env, plugins);
      }
    };
    // true: the node's private index settings stay out of users' requests.
    return new Node(NodeConstruction.prepareConstruction(environment, provider, true));
  }
}
