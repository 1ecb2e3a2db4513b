import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Properties;
import java.util.concurrent.TimeUnit;

import org.apache.kafka.clients.admin.Admin;
import org.apache.kafka.clients.admin.DescribeClusterOptions;

/**
 * Logs in to a SASL_SSL listener with SCRAM through Kafka's own Java client
 * and lists the brokers: the secure stack's check that its SCRAM users are
 * right whatever librdkafka makes of them. Run from source, on the secure
 * broker's classpath (scripts/stack-smoke-secure.sh does):
 *
 * <pre>
 *   java -cp "$(cat stack/kafka-secure/target/classpath.txt)" stack/kafka-secure/ScramLogin.java \
 *     BOOTSTRAP MECHANISM USER PASSWORD_FILE CA_FILE
 * </pre>
 *
 * The password is read from its file, not taken from the command line. Exit
 * status 0 when the login and the request went through within 20 s, 1 when
 * not (the client's error on standard error), 2 on a usage error.
 */
public final class ScramLogin {
  public static void main(String[] args) throws Exception {
    if (args.length != 5) {
      System.err.println("usage: ScramLogin BOOTSTRAP MECHANISM USER PASSWORD_FILE CA_FILE");
      System.exit(2);
    }
    String password = Files.readString(Path.of(args[3])).strip();
    Properties properties = new Properties();
    properties.put("bootstrap.servers", args[0]);
    properties.put("security.protocol", "SASL_SSL");
    properties.put("sasl.mechanism", args[1]);
    properties.put("sasl.jaas.config", "org.apache.kafka.common.security.scram.ScramLoginModule required"
        + " username=\"" + args[2] + "\" password=\"" + password + "\";");
    properties.put("ssl.truststore.type", "PEM");
    properties.put("ssl.truststore.location", args[4]);
    properties.put("request.timeout.ms", "10000");
    try (Admin admin = Admin.create(properties)) {
      int brokers = admin.describeCluster(new DescribeClusterOptions().timeoutMs(20000))
          .nodes().get(20, TimeUnit.SECONDS).size();
      System.out.println("logged in with " + args[1] + " as " + args[2] + ": " + brokers + " broker(s)");
    } catch (Exception e) {
      System.err.println("ScramLogin: " + e);
      System.exit(1);
    }
  }
}
