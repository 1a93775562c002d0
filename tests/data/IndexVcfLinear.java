// Indexes each plain VCF named on the command line with htsjdk's linear index (FILE.idx), as Picard
// and the tools built on htsjdk index a plain VCF they did not write themselves.
// Usage: java -cp /usr/share/java/htsjdk.jar IndexVcfLinear.java FILE.vcf ...
import htsjdk.tribble.index.IndexFactory;
import htsjdk.variant.vcf.VCFCodec;
import java.io.File;

public class IndexVcfLinear {
  public static void main(String[] args) throws Exception {
    for (String path : args) {
      IndexFactory.createLinearIndex(new File(path), new VCFCodec()).write(new File(path + ".idx"));
    }
  }
}
