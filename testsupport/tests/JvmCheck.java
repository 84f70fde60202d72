public final class JvmCheck {
  public static void main(String[] args) {
    System.out.println("jvm-check " + (6 * 7));
  }
}
