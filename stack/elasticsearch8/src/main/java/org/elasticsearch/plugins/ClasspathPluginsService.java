package org.elasticsearch.plugins;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;

import org.elasticsearch.Version;
import org.elasticsearch.action.admin.cluster.node.info.PluginsAndModules;
import org.elasticsearch.common.settings.Settings;
import org.elasticsearch.env.Environment;
import org.elasticsearch.jdk.ModuleQualifiedExportsService;

/**
 * The plugins of the stack's Elasticsearch node: classes on the class path
 * instead of bundles under modules/ and plugins/ (which stay empty). It lives
 * in Elasticsearch's package because the record of a loaded plugin is
 * package-private there.
 */
public final class ClasspathPluginsService extends PluginsService {
  private final List<LoadedPlugin> loaded;

  public ClasspathPluginsService(Settings settings, Environment environment,
      List<Class<? extends Plugin>> classes) {
    super(settings, environment.configFile(), environment.modulesFile(), environment.pluginsFile());
    List<LoadedPlugin> plugins = new ArrayList<>();
    for (Class<? extends Plugin> type : classes) {
      PluginDescriptor descriptor = new PluginDescriptor(type.getName(), "on the class path",
          Version.CURRENT.toString(), Version.CURRENT.toString(),
          Integer.toString(Runtime.version().feature()), type.getName(), null, List.of(),
          false, false, false, false);
      Plugin plugin = loadPlugin(type, settings, environment.configFile());
      plugins.add(new LoadedPlugin(descriptor, plugin, type.getClassLoader(), ModuleLayer.boot()));
    }
    loaded = List.copyOf(plugins);
  }

  // On the class path the server is no named module: it has no qualified
  // exports to hand to plugins (the real one reads them from its descriptor).
  @Override
  protected void addServerExportsService(Map<String, List<ModuleQualifiedExportsService>> exports) {}

  @Override
  protected List<LoadedPlugin> plugins() {
    return loaded;
  }

  @Override
  public PluginsAndModules info() {
    return new PluginsAndModules(
        loaded.stream().map(LoadedPlugin::descriptor).map(PluginRuntimeInfo::new).toList(), List.of());
  }
}
